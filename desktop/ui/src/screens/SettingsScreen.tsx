// The daemon's user settings, the audio choices and the page's accent colour.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { HeaderBar, HeaderTitle, BackIconButton } from '../controls/HeaderBar';
import { SectionLabel } from '../controls/labels';
import { SegmentedControl } from '../controls/SegmentedControl';
import { SettingRow } from '../controls/Switch';
import { T, screenStyle } from '../controls/tokens';
import type { DaemonSettings } from '../host/types';

export interface SettingsScreenProps {
  settings: DaemonSettings;
  channels: number;
  quality: string;
  noiseSuppression: boolean;
  echoCancellation: boolean;
  accent: string;
  onBack: () => void;
  onOpenDevices: () => void;
  onUpdateAudio: (channels: number, quality: string, noiseSuppression?: boolean, echoCancellation?: boolean) => void;
  onUpdateSettings: (settings: DaemonSettings) => void;
  onSetAccent: (accent: string) => void;
}

type Section = 'general' | 'audio' | 'video' | 'advanced';

const hints: Record<string, [string, string]> = {
  voice: ['32 kbps · clear speech', '48 kbps · clear speech in stereo'],
  balanced: ['64 kbps · standard quality', '96 kbps · natural stereo balance'],
  music: ['128 kbps · high-fidelity mono', '192 kbps · full-range stereo acoustic'],
};

export function qualityHint(quality: string, channels: number): string {
  const hint = Object.hasOwn(hints, quality) ? hints[quality] : undefined;
  if (!hint) return '64 kbps · standard';
  return channels === 1 ? hint[0] : hint[1];
}

// The port field's text as a port: a base-10 integer read from its start,
// 8443 when the text starts with no number or reads zero.
export function parsePort(text: string): number {
  const port = parseInt(text, 10);
  return Number.isNaN(port) || port === 0 ? 8443 : port;
}

const resolutions = [
  { label: '720p', width: 1280, height: 720 },
  { label: '1080p', width: 1920, height: 1080 },
  { label: '4K', width: 3840, height: 2160 },
];

const decoders = [
  { value: 'auto', label: 'Auto' },
  { value: 'vaapi', label: 'VA-API (GPU)' },
  { value: 'software', label: 'Software' },
];

export const accents = [
  { color: '#0B7A5F', name: 'Pine Green' },
  { color: '#2F5BEA', name: 'Electric Blue' },
  { color: '#C2410C', name: 'Solar Orange' },
  { color: '#0F0F0F', name: 'Obsidian Black' },
];

const navItems: { label: string; section: Section | 'devices' }[] = [
  { label: 'General', section: 'general' },
  { label: 'Devices', section: 'devices' },
  { label: 'Audio', section: 'audio' },
  { label: 'Video', section: 'video' },
  { label: 'Advanced', section: 'advanced' },
];

const headings: Record<Section, string> = { general: 'General', audio: 'Audio', video: 'Video', advanced: 'Advanced' };

function Group({ label, maxWidth, children }: { label: string; maxWidth: number; children: ComponentChildren }) {
  return (
    <div style={{ maxWidth, display: 'flex', flexDirection: 'column', gap: 10 }}>
      <SectionLabel>{label}</SectionLabel>
      {children}
    </div>
  );
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { settings, channels, quality, noiseSuppression, echoCancellation, accent } = props;
  const [section, setSection] = useState<Section>('audio');
  // The port field's text while the user edits it: emptying the field sends
  // 8443, yet the field must not snap back to "8443" under the user's
  // fingers. Outside an edit it shows the stored port.
  const [portText, setPortText] = useState<string | null>(null);
  const update = (change: Partial<DaemonSettings>) => props.onUpdateSettings({ ...settings, ...change });

  let content: ComponentChildren;
  if (section === 'audio') {
    content = (
      <>
        <Group label="Channels" maxWidth={420}>
          <SegmentedControl
            label="Channels"
            options={[
              { value: 1, label: 'Mono' },
              { value: 2, label: 'Stereo' },
            ]}
            selected={channels}
            onSelect={(next) => props.onUpdateAudio(next, quality)}
          />
          <p style={{ fontSize: 13, color: T.textSecondary, lineHeight: 1.5 }}>
            {channels === 1
              ? 'One channel. Best for calls and meetings.'
              : 'Two channels. Needs a phone with two microphones; Kavri falls back to mono if yours has one.'}
          </p>
        </Group>
        <Group label="Quality" maxWidth={420}>
          <SegmentedControl
            label="Quality"
            options={['voice', 'balanced', 'music'].map((q) => ({ value: q, label: q[0].toUpperCase() + q.slice(1) }))}
            selected={quality}
            onSelect={(next) => props.onUpdateAudio(channels, next)}
          />
          <p data-quality-hint="" style={{ fontFamily: T.fontMono, fontSize: 13, color: '#4A4A4A' }}>
            {qualityHint(quality, channels)}
          </p>
        </Group>
        <Group label="Processing" maxWidth={560}>
          <div>
            <SettingRow
              label="Noise suppression"
              description="Suppresses background fan and keyboard sounds on phone capture"
              checked={noiseSuppression}
              onToggle={() => props.onUpdateAudio(channels, quality, !noiseSuppression, echoCancellation)}
              padding="12px 0"
            />
            <SettingRow
              label="Echo cancellation"
              description="Prevents speaker feedback loops"
              checked={echoCancellation}
              onToggle={() => props.onUpdateAudio(channels, quality, noiseSuppression, !echoCancellation)}
              padding="12px 0"
            />
          </div>
        </Group>
      </>
    );
  } else if (section === 'video') {
    const videoGroup = { track: '#F1F1EF', reportPressed: false };
    content = (
      <>
        <Group label="Resolution" maxWidth={420}>
          <SegmentedControl
            {...videoGroup}
            label="Resolution"
            options={resolutions.map((r) => ({ value: r.height, label: r.label }))}
            selected={settings.preferred_height}
            onSelect={(height) => {
              const r = resolutions.find((x) => x.height === height)!;
              update({ preferred_width: r.width, preferred_height: r.height });
            }}
          />
        </Group>
        <Group label="Target Frame Rate" maxWidth={420}>
          <SegmentedControl
            {...videoGroup}
            label="Target Frame Rate"
            options={[30, 60].map((fps) => ({ value: fps, label: `${fps} fps` }))}
            selected={settings.preferred_fps}
            onSelect={(fps) => update({ preferred_fps: fps })}
          />
        </Group>
        <Group label="Hardware Decoder Backend" maxWidth={420}>
          <SegmentedControl
            {...videoGroup}
            label="Hardware Decoder Backend"
            options={decoders}
            selected={settings.decoder_backend}
            onSelect={(backend) => update({ decoder_backend: backend })}
          />
        </Group>
      </>
    );
  } else if (section === 'general') {
    content = (
      <>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
          <SectionLabel>Theme Accent Color</SectionLabel>
          <div style={{ display: 'flex', gap: 12 }}>
            {accents.map(({ color, name }) => (
              <button
                type="button"
                key={color}
                title={name}
                aria-label={name}
                onClick={() => props.onSetAccent(color)}
                style={{
                  width: 36,
                  height: 36,
                  borderRadius: '50%',
                  background: color,
                  border: color === accent ? '3px solid #0F0F0F' : '1px solid #E9E9E7',
                }}
              />
            ))}
          </div>
        </div>
        <div style={{ maxWidth: 560 }}>
          <SettingRow
            label="Launch at startup"
            description="Start Kavri daemon quietly in the background on login"
            checked={settings.launch_at_startup}
            onToggle={() => update({ launch_at_startup: !settings.launch_at_startup })}
            padding="12px 0"
          />
          <SettingRow
            label="Start minimized to tray"
            description="Do not open main window automatically on launch"
            checked={settings.start_minimized_to_tray}
            onToggle={() => update({ start_minimized_to_tray: !settings.start_minimized_to_tray })}
            padding="12px 0"
          />
        </div>
      </>
    );
  } else {
    content = (
      <>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 10, maxWidth: 420 }}>
          <label for="kavri-signaling-port">
            <SectionLabel>WHIP Signaling Port</SectionLabel>
          </label>
          {/* A text field, not a number field: WebKit's number field reads
              empty once its text holds a letter, and the port is read from
              the text as typed ("8444a" is 8444). */}
          <input
            id="kavri-signaling-port"
            type="text"
            inputMode="numeric"
            value={portText ?? String(settings.signaling_port)}
            onInput={(event) => {
              const text = (event.currentTarget as HTMLInputElement).value;
              setPortText(text);
              update({ signaling_port: parsePort(text) });
            }}
            onBlur={() => setPortText(null)}
            style={{
              height: 44,
              padding: '0 16px',
              borderRadius: 12,
              border: '1px solid #DADAD7',
              fontFamily: T.fontMono,
              fontSize: 14,
              color: T.textPrimary,
              background: '#FFFFFF',
              userSelect: 'text',
            }}
          />
        </div>
        <div style={{ maxWidth: 560 }}>
          <SettingRow
            label="USB Reverse Tethering Mode"
            description="Allow streaming over adb reverse when Wi-Fi is congested"
            checked={settings.usb_mode_enabled}
            onToggle={() => update({ usb_mode_enabled: !settings.usb_mode_enabled })}
            padding="12px 0"
          />
        </div>
      </>
    );
  }

  return (
    <div style={screenStyle} data-screen="settings">
      <HeaderBar style={{ padding: '10px 12px', gap: 4 }}>
        <BackIconButton label="Back to Kavri" onClick={props.onBack} />
        <HeaderTitle>Settings</HeaderTitle>
      </HeaderBar>
      <div style={{ display: 'flex', flexWrap: 'wrap', flex: 1 }}>
        <nav
          aria-label="Settings sections"
          style={{ flex: '1 1 200px', maxWidth: 240, padding: 16, display: 'flex', flexDirection: 'column', gap: 2 }}
        >
          {navItems.map(({ label, section: target }) => {
            const open = target === section;
            return (
              <button
                type="button"
                key={label}
                aria-current={open ? 'page' : undefined}
                onClick={() => (target === 'devices' ? props.onOpenDevices() : setSection(target))}
                style={{
                  height: 44,
                  padding: '0 14px',
                  borderRadius: 10,
                  border: 'none',
                  fontSize: 14,
                  textAlign: 'left',
                  background: open ? '#F1F1EF' : 'transparent',
                  color: open ? '#0F0F0F' : '#4A4A4A',
                  fontWeight: open ? 500 : 400,
                }}
              >
                {label}
              </button>
            );
          })}
        </nav>
        <div
          data-settings-section={section}
          style={{
            flex: '1 1 460px',
            padding: 32,
            borderLeft: `1px solid ${T.borderDivider}`,
            display: 'flex',
            flexDirection: 'column',
            gap: 28,
          }}
        >
          <h2 style={{ fontSize: 26, fontWeight: 600, letterSpacing: '-0.02em' }}>{headings[section]}</h2>
          {content}
        </div>
      </div>
    </div>
  );
}
