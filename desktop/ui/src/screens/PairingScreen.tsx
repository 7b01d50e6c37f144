// While a pairing offer is open: the QR code, the code to type and the steps.
import { useEffect, useRef, useState } from 'preact/hooks';
import { IconButton, PrimaryButton } from '../controls/buttons';
import { DragRegion, HeaderBar } from '../controls/HeaderBar';
import { PhoneIcon, SettingsIcon } from '../controls/icons';
import { Pill, SectionLabel } from '../controls/labels';
import { T, screenStyle } from '../controls/tokens';
import { PREVIEW_PAIRING_CODE } from '../host/previewHost';
import type { PairingInfo } from '../host/types';
import { encodeQrSvg } from '../qr';

export interface PairingScreenProps {
  pairingInfo: PairingInfo | null;
  onBack?: () => void;
  onOpenSettings: () => void;
  onPairNearby: (deviceId: string) => void;
  accent: string;
}

// What the QR box shows for an offer: markup as it is, or the text to encode.
export function qrContent(qrPayload: string | undefined, code: string): { markup: string } | { text: string } {
  let text = (qrPayload ?? '').trim();
  if (text === '') text = `kavri://pair?code=${code.replace(/ /g, '')}`;
  return text.startsWith('<svg') ? { markup: text } : { text };
}

function BackChevronButton({ onClick }: { onClick: () => void }) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type="button"
      aria-label="Back"
      onClick={onClick}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{
        width: 36,
        height: 36,
        borderRadius: 10,
        border: 'none',
        background: hover ? '#F1F1EF' : 'transparent',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <svg
        width={18}
        height={18}
        viewBox="0 0 24 24"
        fill="none"
        stroke={T.textPrimary}
        stroke-width={2}
        stroke-linecap="round"
        stroke-linejoin="round"
        aria-hidden="true"
      >
        <path d="M15 18l-6-6 6-6" />
      </svg>
    </button>
  );
}

const steps = [
  ['1', 'Install Kavri on your phone'],
  ['2', 'Join the same Wi-Fi as this computer'],
  ['3', 'Tap Scan and point at the code'],
];

export function PairingScreen({ pairingInfo, onBack, onOpenSettings, onPairNearby }: PairingScreenProps) {
  const code = pairingInfo?.six_digit_code || PREVIEW_PAIRING_CODE;
  const nearby = pairingInfo?.nearby_devices ?? [];
  const qrPayload = pairingInfo?.qr_payload;
  const [markup, setMarkup] = useState<string | null>(null);
  // Only the newest request may fill the box: an older encoding that ends
  // later is dropped.
  const request = useRef(0);

  useEffect(() => {
    const id = ++request.current;
    const content = qrContent(qrPayload, code);
    if ('markup' in content) {
      setMarkup(content.markup);
      return;
    }
    encodeQrSvg(content.text).then(
      (svg) => {
        if (id === request.current) setMarkup(svg);
      },
      (error) => console.error('Failed to generate QR barcode:', error),
    );
  }, [qrPayload, code]);

  return (
    <div style={screenStyle} data-screen="pairing">
      <HeaderBar style={{ padding: '10px 16px', justifyContent: 'space-between' }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          {onBack && <BackChevronButton onClick={onBack} />}
          <DragRegion />
        </div>
        <IconButton aria-label="Settings" onClick={onOpenSettings}>
          <SettingsIcon />
        </IconButton>
      </HeaderBar>
      <div
        style={{
          flex: 1,
          overflowY: 'auto',
          padding: 48,
          display: 'flex',
          flexWrap: 'wrap',
          gap: 48,
          alignItems: 'center',
        }}
      >
        <div style={{ flex: '1 1 340px', display: 'flex', flexDirection: 'column', gap: 32 }}>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
            <h1 style={{ fontSize: 34, fontWeight: 600, letterSpacing: '-0.025em', lineHeight: 1.1 }}>
              Pair your phone
            </h1>
            <p style={{ fontSize: 15, lineHeight: 1.55, color: T.textSecondary, maxWidth: 380 }}>
              Scan the code with the Kavri app. You only do this once. After that, your phone connects on its own
              whenever you are on the same network.
            </p>
          </div>
          <ol style={{ listStyle: 'none', display: 'flex', flexDirection: 'column', gap: 14 }}>
            {steps.map(([n, text]) => (
              <li key={n} style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
                <span
                  style={{
                    width: 28,
                    height: 28,
                    borderRadius: '50%',
                    border: '1px solid #D4D4D1',
                    fontFamily: T.fontMono,
                    fontSize: 12,
                    color: T.textSecondary,
                    display: 'inline-flex',
                    alignItems: 'center',
                    justifyContent: 'center',
                    flexShrink: 0,
                  }}
                >
                  {n}
                </span>
                <span style={{ fontSize: 14 }}>{text}</span>
              </li>
            ))}
          </ol>
          {nearby.length > 0 && (
            <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }} data-nearby="">
              <SectionLabel>Nearby</SectionLabel>
              {nearby.map((phone) => (
                <div
                  key={phone.device_id}
                  style={{
                    display: 'flex',
                    alignItems: 'center',
                    gap: 12,
                    border: `1px solid ${T.borderSubtle}`,
                    borderRadius: 14,
                    padding: '12px 12px 12px 16px',
                  }}
                >
                  <PhoneIcon size={20} />
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ fontSize: 14, fontWeight: 500 }}>{phone.device_name}</div>
                    <div style={{ fontSize: 12, color: T.textSecondary }}>Same network</div>
                  </div>
                  <PrimaryButton onClick={() => onPairNearby(phone.device_id)} style={{ padding: '0 20px' }}>
                    Pair
                  </PrimaryButton>
                </div>
              ))}
            </div>
          )}
        </div>
        <div
          style={{
            flex: '1 1 300px',
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            gap: 20,
          }}
        >
          <div
            class="kavri-qr"
            data-qr-box=""
            style={{
              width: 216,
              height: 216,
              padding: 24,
              border: `1px solid ${T.borderSubtle}`,
              borderRadius: 24,
              background: '#FFFFFF',
              boxShadow: '0 4px 20px rgba(0, 0, 0, 0.03)',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              overflow: 'hidden',
            }}
          >
            {markup === null ? (
              <span style={{ fontSize: 13, color: '#888' }}>Generating QR...</span>
            ) : (
              <div style={{ width: '100%', height: '100%' }} dangerouslySetInnerHTML={{ __html: markup }} />
            )}
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 6 }}>
            <span style={{ fontSize: 12, color: T.textSecondary }}>Or enter this code on your phone</span>
            <span
              data-pairing-code=""
              style={{
                fontFamily: T.fontMono,
                fontSize: 22,
                fontWeight: 500,
                letterSpacing: '0.14em',
                whiteSpace: 'pre',
              }}
            >
              {code}
            </span>
          </div>
          <Pill
            dot="#9A9A96"
            style={{ fontSize: 13, padding: '6px 12px', background: T.bgSurfaceSubtle, color: T.textSecondary }}
          >
            Waiting for your phone
          </Pill>
        </div>
      </div>
    </div>
  );
}
