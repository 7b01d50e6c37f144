// Shown while a known phone is away: the page waits for it to come back.
import { SecondaryButton } from '../controls/buttons';
import { DragRegion, HeaderBar } from '../controls/HeaderBar';
import { Pill, warnPill } from '../controls/labels';
import { T, screenStyle } from '../controls/tokens';

export interface ReconnectingScreenProps {
  deviceName: string;
  onCancel: () => void;
}

export function ReconnectingScreen({ deviceName, onCancel }: ReconnectingScreenProps) {
  return (
    <div style={screenStyle} data-screen="reconnecting">
      <HeaderBar style={{ padding: '10px 12px 10px 24px', justifyContent: 'space-between' }}>
        <DragRegion />
        <Pill
          dot={warnPill.dot}
          style={{
            minHeight: 44,
            padding: '0 14px',
            fontSize: 13,
            fontWeight: 500,
            background: warnPill.background,
            color: warnPill.color,
          }}
        >
          Reconnecting…
        </Pill>
      </HeaderBar>
      <div
        style={{
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          textAlign: 'center',
          gap: 24,
          padding: '80px 32px',
        }}
      >
        <div
          style={{
            position: 'relative',
            width: 64,
            height: 64,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
          }}
        >
          <div style={{ position: 'absolute', inset: 0, borderRadius: '50%', background: '#FEF3C7', opacity: 0.6 }} />
          <div
            style={{
              position: 'relative',
              width: 48,
              height: 48,
              borderRadius: '50%',
              background: '#FDF6B2',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
            }}
          >
            <svg
              width={24}
              height={24}
              viewBox="0 0 24 24"
              fill="none"
              stroke="#D97706"
              stroke-width={2}
              stroke-linecap="round"
              stroke-linejoin="round"
              aria-hidden="true"
            >
              <path d="M5 12.55a11 11 0 0 1 14.08 0" />
              <path d="M1.42 9a16 16 0 0 1 21.16 0" />
              <path d="M8.53 16.11a6 6 0 0 1 6.95 0" />
              <circle cx="12" cy="20" r="1" fill="#D97706" />
            </svg>
          </div>
        </div>
        <h1 style={{ fontSize: 28, fontWeight: 600, letterSpacing: '-0.02em' }}>Connection dropped</h1>
        <p style={{ fontSize: 15, color: T.textSecondary, maxWidth: 400 }}>
          {'Kavri is trying to reach '}
          {deviceName || 'your phone'}
          {'. Make sure your phone is unlocked and connected to the same Wi-Fi network.'}
        </p>
        <SecondaryButton onClick={onCancel} style={{ padding: '0 24px', marginTop: 8 }}>
          Cancel and disconnect
        </SecondaryButton>
      </div>
    </div>
  );
}
