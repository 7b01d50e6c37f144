// A compact status card with pause, disconnect and open buttons.
import { PrimaryButton } from '../controls/buttons';
import { LogoMark } from '../controls/icons';
import { Pill, livePill } from '../controls/labels';
import { T } from '../controls/tokens';
import { demoPhone, demoTelemetry } from '../demoValues';
import type { UiStatus } from '../host/types';

export interface TrayPopoverProps {
  status: UiStatus;
  accent: string;
  onOpenApp: () => void;
  onTogglePause: () => void;
  onDisconnect: () => void;
}

const trayButton = {
  flex: 1,
  height: 40,
  borderRadius: 10,
  border: '1px solid #DADAD7',
  background: '#FFFFFF',
  fontSize: 13,
  fontWeight: 500,
  color: '#0F0F0F',
} as const;

export function TrayPopover({ status, accent, onOpenApp, onTogglePause, onDisconnect }: TrayPopoverProps) {
  const latency = status.telemetry?.latency_ms ?? demoTelemetry.latency_ms;
  const bitrate = status.telemetry?.bitrate_mbps ?? demoTelemetry.bitrate_mbps;
  const battery = status.telemetry?.phone_battery_pct ?? demoTelemetry.phone_battery_pct;
  const name = status.connected_device?.device_name ?? demoPhone.device_name;
  const link = status.connected_device?.connection_type ?? demoPhone.connection_type;
  return (
    <div
      data-screen="tray"
      style={{
        width: 360,
        height: 480,
        padding: 16,
        background: T.bgSurface,
        borderRadius: 16,
        boxShadow: '0 8px 30px rgba(0, 0, 0, 0.12), 0 1px 3px rgba(0, 0, 0, 0.08)',
        display: 'flex',
        flexDirection: 'column',
        gap: 14,
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <LogoMark size={20} color="#0F0F0F" />
        <span style={{ fontSize: 14, fontWeight: 600 }}>{name}</span>
        <Pill
          dot={accent}
          dotSize={6}
          style={{ ...livePill, marginLeft: 'auto', padding: '3px 10px', fontSize: 12, fontWeight: 500 }}
        >
          Live <span style={{ fontFamily: T.fontMono }}>{Math.round(latency)} ms</span>
        </Pill>
      </div>
      <div
        style={{
          position: 'relative',
          aspectRatio: '16 / 9',
          background: '#121212',
          borderRadius: 10,
          overflow: 'hidden',
        }}
      >
        <svg
          viewBox="0 0 320 180"
          preserveAspectRatio="xMidYMax slice"
          style={{ position: 'absolute', inset: 0, width: '100%', height: '100%' }}
          aria-hidden="true"
        >
          <circle cx="160" cy="78" r="26" fill="#262626" />
          <path d="M96 180C96 134 124 112 160 112C196 112 224 134 224 180Z" fill="#262626" />
        </svg>
        <span
          style={{
            position: 'absolute',
            left: 8,
            bottom: 8,
            padding: '4px 8px',
            borderRadius: 6,
            background: 'rgba(18,18,18,0.72)',
            color: '#FFFFFF',
            fontFamily: T.fontMono,
            fontSize: 11,
          }}
        >
          1080p · 30 fps
        </span>
      </div>
      <div
        style={{ display: 'flex', justifyContent: 'space-between', padding: '0 4px', fontSize: 12, color: '#6A6A6A' }}
      >
        <span>{link}</span>
        <span>Battery: {battery}%</span>
        <span>{bitrate.toFixed(1)} Mbps</span>
      </div>
      <div style={{ display: 'flex', gap: 8 }}>
        <button type="button" onClick={onTogglePause} style={trayButton}>
          {status.is_paused ? 'Resume video' : 'Pause video'}
        </button>
        <button type="button" onClick={onDisconnect} style={trayButton}>
          Disconnect
        </button>
      </div>
      <PrimaryButton onClick={onOpenApp} style={{ width: '100%', marginTop: 'auto' }}>
        Open Kavri
      </PrimaryButton>
    </div>
  );
}
