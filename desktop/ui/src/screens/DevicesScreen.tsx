// The paired phones: add, forget and set each one's auto-connect.
import { PrimaryButton, SecondaryButton } from '../controls/buttons';
import { BackIconButton, HeaderBar, HeaderTitle } from '../controls/HeaderBar';
import { PhoneIcon } from '../controls/icons';
import { Pill, livePill } from '../controls/labels';
import { Switch } from '../controls/Switch';
import { T, screenStyle } from '../controls/tokens';
import type { DeviceInfo } from '../host/types';

export interface DevicesScreenProps {
  devices: DeviceInfo[];
  activeDeviceId?: string;
  onBack: () => void;
  onAddPhone: () => void;
  onForgetDevice: (deviceId: string) => void;
  onToggleAutoConnect: (deviceId: string, autoConnect: boolean) => void;
  accent: string;
}

// The line under a phone's name: how it connects (browser mode, or the
// platform), then the connection type and when it was paired.
export function deviceDescription(device: DeviceInfo): string {
  const kind = device.is_browser_mode
    ? `${device.last_seen} · lower quality, no app needed`
    : device.platform === 'android'
      ? 'Android'
      : 'iOS';
  return `${kind} · ${device.connection_type} · ${device.paired_at}`;
}

export function DevicesScreen(props: DevicesScreenProps) {
  const { devices, activeDeviceId, accent } = props;
  return (
    <div style={screenStyle} data-screen="devices">
      <HeaderBar style={{ padding: '10px 12px', gap: 4 }}>
        <BackIconButton label="Back" onClick={props.onBack} />
        <HeaderTitle>Paired phones</HeaderTitle>
      </HeaderBar>
      <div style={{ padding: 32, display: 'flex', flexDirection: 'column', gap: 24 }}>
        <div
          style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', justifyContent: 'space-between', gap: 16 }}
        >
          <div>
            <h1 style={{ fontSize: 26, fontWeight: 600, letterSpacing: '-0.02em' }}>Your phones</h1>
            <p style={{ fontSize: 14, color: T.textSecondary, marginTop: 4 }}>
              Paired phones connect on their own when they are on the same network.
            </p>
          </div>
          <PrimaryButton onClick={props.onAddPhone} style={{ padding: '0 20px' }}>
            Add a phone
          </PrimaryButton>
        </div>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
          {devices.map((device) => (
            <div
              key={device.device_id}
              data-device={device.device_id}
              style={{
                display: 'flex',
                flexWrap: 'wrap',
                alignItems: 'center',
                justifyContent: 'space-between',
                gap: 16,
                padding: '16px 20px',
                borderRadius: 16,
                border: `1px solid ${T.borderSubtle}`,
              }}
            >
              <div style={{ display: 'flex', alignItems: 'center', gap: 14, minWidth: 0 }}>
                <PhoneIcon size={22} />
                <div style={{ minWidth: 0 }}>
                  <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
                    <span style={{ fontSize: 15, fontWeight: 500 }}>{device.device_name}</span>
                    {device.device_id === activeDeviceId && (
                      <Pill
                        dot={accent}
                        dotSize={6}
                        style={{ ...livePill, fontSize: 12, fontWeight: 500, padding: '2px 8px' }}
                      >
                        Connected
                      </Pill>
                    )}
                    {device.is_browser_mode && (
                      <span
                        data-pill="browser"
                        style={{
                          borderRadius: 999,
                          background: '#F1F1EF',
                          color: '#4A4A4A',
                          fontSize: 12,
                          fontWeight: 500,
                          padding: '2px 8px',
                        }}
                      >
                        Browser mode
                      </span>
                    )}
                  </div>
                  <div data-description="" style={{ fontSize: 13, color: T.textSecondary, marginTop: 3 }}>
                    {deviceDescription(device)}
                  </div>
                </div>
              </div>
              <div style={{ display: 'flex', alignItems: 'center', gap: 16 }}>
                <span style={{ fontSize: 13, color: '#4A4A4A' }}>Connect automatically</span>
                <Switch
                  checked={device.auto_connect}
                  label="Connect automatically"
                  onToggle={() => props.onToggleAutoConnect(device.device_id, !device.auto_connect)}
                />
                <SecondaryButton onClick={() => props.onForgetDevice(device.device_id)} style={{ padding: '0 16px' }}>
                  Forget
                </SecondaryButton>
              </div>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
