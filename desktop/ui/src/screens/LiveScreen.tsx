// The main screen while a phone is connected: preview, link figures and the
// camera, enhancement and audio controls.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { IconButton, PrimaryButton, SecondaryButton } from '../controls/buttons';
import { DragRegion, HeaderBar } from '../controls/HeaderBar';
import { SettingsIcon } from '../controls/icons';
import { Meter, Pill, SectionLabel, livePill } from '../controls/labels';
import { SegmentedControl } from '../controls/SegmentedControl';
import { SettingRow } from '../controls/Switch';
import { T, screenStyle } from '../controls/tokens';
import { demoAudio, demoCamera, demoTelemetry } from '../demoValues';
import type { CameraChange, UiStatus } from '../host/types';
import { startCapture } from './liveCapture';

export interface LiveScreenProps {
  status: UiStatus;
  accent: string;
  onOpenDiagnostics: () => void;
  onOpenSettings: () => void;
  onDisconnect: () => void;
  onTogglePause: () => void;
  onUpdateCamera: (change: CameraChange) => void;
  onUpdateAudio: (channels: number, quality: string) => void;
}

// A figure the host could not express (null) reads as zero.
const num = (value: number | null | undefined) => (typeof value === 'number' ? value : 0);

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <SectionLabel>{label}</SectionLabel>
      <div data-figure={label} style={{ fontFamily: T.fontMono, fontSize: 20, fontWeight: 500, marginTop: 4 }}>
        {value}
      </div>
    </div>
  );
}

export function LiveScreen(props: LiveScreenProps) {
  const { status, accent } = props;
  const telemetry = status.telemetry ?? demoTelemetry;
  const camera = status.camera ?? demoCamera;
  const audio = status.audio ?? demoAudio;

  const [attached, setAttached] = useState(false);
  const [level, setLevel] = useState(-18);
  const stream = useRef<MediaStream | null>(null);
  const video = useRef<HTMLVideoElement | null>(null);

  const attach = (element: HTMLVideoElement, granted: MediaStream) => {
    element.srcObject = granted;
    element.play()?.catch(() => {});
    setAttached(true);
  };

  // The video element comes and goes with the pause state; one that returns
  // while the capture runs is attached again.
  const videoRef = useCallback((element: HTMLVideoElement | null) => {
    video.current = element;
    if (element && stream.current && element.srcObject !== stream.current) attach(element, stream.current);
  }, []);

  useEffect(
    () =>
      startCapture({
        onStream: (granted) => {
          stream.current = granted;
          if (video.current) attach(video.current, granted);
        },
        onLevel: (next) => setLevel(next),
      }),
    [],
  );

  const latency = `${Math.round(num(telemetry.latency_ms))} ms`;
  const fps = Math.round(num(telemetry.fps_current)) || 30;
  const mono = audio.channels === 1;

  return (
    <div style={screenStyle} data-screen="connected">
      <HeaderBar style={{ padding: '10px 12px 10px 24px', gap: 8 }}>
        <DragRegion style={{ flex: 1 }} />
        <button
          type="button"
          aria-label="Connection details"
          onClick={props.onOpenDiagnostics}
          data-connection-pill=""
          style={{
            minHeight: 44,
            padding: '0 14px',
            border: 'none',
            borderRadius: 999,
            background: livePill.background,
            color: livePill.color,
            fontSize: 13,
            fontWeight: 500,
            display: 'inline-flex',
            alignItems: 'center',
          }}
        >
          <Pill dot={accent}>
            Live <span style={{ fontFamily: T.fontMono, fontWeight: 400 }}>{latency}</span>
          </Pill>
        </button>
        <IconButton aria-label="Settings" onClick={props.onOpenSettings}>
          <SettingsIcon />
        </IconButton>
      </HeaderBar>
      <div style={{ display: 'flex', flexWrap: 'wrap', flex: 1 }}>
        <div style={{ flex: '1000 1 520px', padding: 24, display: 'flex', flexDirection: 'column', gap: 20 }}>
          <div
            data-preview=""
            style={{
              position: 'relative',
              width: '100%',
              aspectRatio: '16 / 9',
              background: '#121212',
              borderRadius: 14,
              overflow: 'hidden',
              boxShadow: 'inset 0 0 0 1px rgba(255, 255, 255, 0.08)',
            }}
          >
            {status.is_paused ? (
              <div
                style={{
                  position: 'absolute',
                  inset: 0,
                  display: 'flex',
                  alignItems: 'center',
                  justifyContent: 'center',
                  color: '#888',
                  fontSize: 14,
                  fontWeight: 500,
                }}
              >
                Video Paused
              </div>
            ) : (
              <>
                <video
                  ref={videoRef}
                  muted
                  playsInline
                  autoPlay
                  style={{
                    position: 'absolute',
                    inset: 0,
                    width: '100%',
                    height: '100%',
                    objectFit: 'cover',
                    visibility: attached ? 'visible' : 'hidden',
                    transform: camera.facing === 'front' ? 'scaleX(-1)' : 'none',
                  }}
                />
                {!attached && (
                  <div
                    data-preview-overlay=""
                    style={{
                      position: 'absolute',
                      inset: 0,
                      background: '#181818',
                      display: 'flex',
                      flexDirection: 'column',
                      alignItems: 'center',
                      justifyContent: 'center',
                      gap: 12,
                    }}
                  >
                    <svg
                      width={64}
                      height={64}
                      viewBox="0 0 24 24"
                      fill="none"
                      stroke="#444"
                      stroke-width={1.5}
                      aria-hidden="true"
                    >
                      <rect x="3" y="5" width="18" height="14" rx="3" />
                      <circle cx="12" cy="12" r="4" />
                    </svg>
                    <span style={{ fontSize: 13, color: '#777' }}>Connecting to device camera…</span>
                  </div>
                )}
              </>
            )}
            <div
              data-caption=""
              style={{
                position: 'absolute',
                left: 14,
                bottom: 14,
                padding: '6px 10px',
                borderRadius: 8,
                background: 'rgba(18,18,18,0.72)',
                backdropFilter: 'blur(8px)',
                color: '#FFFFFF',
                fontFamily: T.fontMono,
                fontSize: 12,
              }}
            >
              {camera.facing === 'rear' ? 'Rear' : 'Front'}
              {' · '}
              {camera.height}
              {'p · '}
              {fps}
              {' fps'}
            </div>
          </div>
          <div style={{ display: 'flex', flexWrap: 'wrap', rowGap: 12, columnGap: 40 }}>
            <Figure label="Latency" value={latency} />
            <Figure label="Bitrate" value={`${num(telemetry.bitrate_mbps).toFixed(1)} Mbps`} />
            <Figure label="Packet loss" value={`${num(telemetry.packet_loss_pct).toFixed(1)}%`} />
            <Figure label="Phone battery" value={`${telemetry.phone_battery_pct}%`} />
          </div>
        </div>
        <div
          style={{
            flex: '1 1 300px',
            padding: 24,
            borderLeft: `1px solid ${T.borderDivider}`,
            display: 'flex',
            flexDirection: 'column',
            gap: 22,
          }}
        >
          <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
            <SectionLabel>Camera</SectionLabel>
            <SegmentedControl
              label="Camera"
              options={[
                { value: 'rear', label: 'Rear' },
                { value: 'front', label: 'Front' },
              ]}
              selected={camera.facing}
              onSelect={(facing) => props.onUpdateCamera({ facing })}
            />
            <div style={{ display: 'flex', gap: 8 }}>
              {['0.5x', '1x', '2x'].map((lens) => {
                const on = camera.lens === lens;
                return (
                  <button
                    type="button"
                    key={lens}
                    aria-pressed={on}
                    onClick={() => props.onUpdateCamera({ lens })}
                    style={{
                      flex: 1,
                      height: 44,
                      borderRadius: 12,
                      background: '#FFFFFF',
                      fontFamily: T.fontMono,
                      fontSize: 14,
                      fontWeight: 500,
                      border: `1px solid ${on ? '#0F0F0F' : '#E4E4E1'}`,
                      color: on ? '#0F0F0F' : '#6A6A6A',
                      transition: 'all 0.15s',
                    }}
                  >
                    {lens}
                  </button>
                );
              })}
            </div>
          </div>
          <div>
            <SectionLabel style={{ marginBottom: 10 }}>Enhancements</SectionLabel>
            {(
              [
                [
                  'Auto-exposure',
                  'Lock exposure to your face',
                  camera.auto_exposure,
                  { autoExposure: !camera.auto_exposure },
                ],
                [
                  'Noise reduction',
                  'Softens grain in dark rooms',
                  camera.noise_reduction,
                  { noiseReduction: !camera.noise_reduction },
                ],
                [
                  'Low-light boost',
                  'Increases sensor gain',
                  camera.low_light_boost,
                  { lowLightBoost: !camera.low_light_boost },
                ],
                [
                  'Portrait crop',
                  'Subtle framing around head and shoulders',
                  camera.portrait_crop,
                  { portraitCrop: !camera.portrait_crop },
                ],
              ] as [string, string, boolean, CameraChange][]
            ).map(([label, description, value, change]) => (
              <SettingRow
                key={label}
                label={label}
                description={description}
                checked={value}
                onToggle={() => props.onUpdateCamera(change)}
                padding="6px 0"
                animate
              />
            ))}
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
            <SectionLabel>Audio</SectionLabel>
            <SegmentedControl
              label="Audio"
              options={[
                { value: 1, label: 'Mono' },
                { value: 2, label: 'Stereo' },
              ]}
              selected={audio.channels}
              onSelect={(channels) => props.onUpdateAudio(channels, audio.quality)}
            />
            {mono ? (
              <div data-audio-block="mono" style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
                <p style={{ fontSize: 12, color: T.textSecondary, lineHeight: 1.5 }}>
                  Best for calls. Clear voice at low bandwidth.
                </p>
                <Meter name="Phone Mic" level={level} accent={accent} />
              </div>
            ) : (
              <div data-audio-block="stereo" style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
                <p style={{ fontSize: 12, color: T.textSecondary, lineHeight: 1.5 }}>
                  Uses two microphones where your phone has them. Best for music and rooms.
                </p>
                <Meter name="Left" level={level} accent={accent} />
                <Meter name="Right" level={level - 1} accent={accent} />
              </div>
            )}
          </div>
          <div style={{ marginTop: 'auto', display: 'flex', flexDirection: 'column', gap: 12 }}>
            <p style={{ fontSize: 12, color: T.textSecondary }}>Appears to apps as “Phone Camera” and “Phone Mic”.</p>
            <div style={{ display: 'flex', gap: 10 }}>
              <SecondaryButton onClick={props.onDisconnect} style={{ flex: 1 }}>
                Disconnect
              </SecondaryButton>
              <PrimaryButton
                onClick={props.onTogglePause}
                style={{ flex: 1, background: status.is_paused ? '#333333' : '#0F0F0F' }}
              >
                {status.is_paused ? 'Resume video' : 'Pause video'}
              </PrimaryButton>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
