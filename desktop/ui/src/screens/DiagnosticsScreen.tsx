// The connection's health, its latency budget per stage and what the daemon
// outputs to.
import { useState } from 'preact/hooks';
import { BackIconButton, HeaderBar, HeaderTitle } from '../controls/HeaderBar';
import { Pill, SectionLabel, livePill } from '../controls/labels';
import { SegmentedControl } from '../controls/SegmentedControl';
import { T, screenStyle } from '../controls/tokens';
import { demoStages, demoSystem } from '../demoValues';
import type { DiagnosticsReport, StageBreakdown } from '../host/types';

export interface DiagnosticsScreenProps {
  report: DiagnosticsReport | null;
  accent: string;
  onBack: () => void;
}

const charts = [
  {
    label: 'Latency',
    value: '42 ms',
    points:
      '0,30 12,28 24,32 36,26 48,29 60,22 72,27 84,31 96,25 108,28 120,20 132,26 144,30 156,24 168,27 180,23 200,26',
  },
  {
    label: 'Bitrate',
    value: '6.2 Mbps',
    points:
      '0,14 12,14 24,15 36,12 48,12 60,18 72,24 84,20 96,16 108,14 120,13 132,14 144,12 156,13 168,14 180,13 200,13',
  },
  {
    label: 'Packet loss',
    value: '0.1%',
    points: '0,42 20,42 40,42 60,40 70,34 80,40 100,42 140,42 160,41 180,42 200,42',
  },
];

const budget: [string, keyof StageBreakdown][] = [
  ['Camera Readout', 'camera_exposure_ms'],
  ['HW Encode', 'hardware_encode_ms'],
  ['Wi-Fi Transit', 'network_transit_ms'],
  ['Jitter Buffer', 'jitter_buffer_ms'],
  ['HW Decode', 'hardware_decode_ms'],
  ['Sink Push', 'sink_output_ms'],
  ['Total Playout', 'total_ms'],
];

const card = { padding: 20, borderRadius: 16, border: `1px solid ${T.borderSubtle}` } as const;

// A stage's figure in its shortest decimal form ("6.5 ms", "20 ms"); a value
// the host could not express (null) reads as zero.
export function stageText(value: number | null): string {
  return `${value ?? 0} ms`;
}

export function DiagnosticsScreen({ report, accent, onBack }: DiagnosticsScreenProps) {
  const [mode, setMode] = useState('Auto');
  const stages = report?.stages ?? demoStages;
  const system = report?.system ?? demoSystem;
  return (
    <div style={screenStyle} data-screen="diagnostics">
      <HeaderBar style={{ padding: '10px 12px', gap: 4 }}>
        <BackIconButton label="Back" onClick={onBack} />
        <HeaderTitle>Connection</HeaderTitle>
        <Pill
          dot={accent}
          style={{
            ...livePill,
            marginLeft: 'auto',
            marginRight: 12,
            padding: '6px 12px',
            fontSize: 13,
            fontWeight: 500,
          }}
        >
          Healthy
        </Pill>
      </HeaderBar>
      <div style={{ padding: '32px 32px 36px', display: 'flex', flexDirection: 'column', gap: 24 }}>
        <div
          style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', justifyContent: 'space-between', gap: 16 }}
        >
          <div>
            <h1 style={{ fontSize: 26, fontWeight: 600, letterSpacing: '-0.02em' }}>Everything looks steady</h1>
            <p style={{ fontSize: 14, color: T.textSecondary, marginTop: 4 }}>
              Quality adjusts automatically to keep latency low.
            </p>
          </div>
          <SegmentedControl
            label="Mode"
            track="#F1F1EF"
            options={['Auto', 'Low latency', 'Best quality'].map((m) => ({ value: m, label: m }))}
            selected={mode}
            onSelect={setMode}
            buttonStyle={{ padding: '0 16px' }}
          />
        </div>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 16 }}>
          {charts.map((chart) => (
            <div
              key={chart.label}
              data-chart={chart.label}
              style={{ ...card, flex: '1 1 240px', display: 'flex', flexDirection: 'column', gap: 14 }}
            >
              <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'baseline' }}>
                <SectionLabel>{chart.label}</SectionLabel>
                <span style={{ fontSize: 12, color: '#6A6A6A' }}>last 60 s</span>
              </div>
              <div style={{ fontFamily: T.fontMono, fontSize: 28, fontWeight: 500 }}>{chart.value}</div>
              <svg width="100%" height={48} viewBox="0 0 200 48" preserveAspectRatio="none" aria-hidden="true">
                <polyline
                  points={chart.points}
                  fill="none"
                  stroke="#0F0F0F"
                  stroke-width={1.75}
                  stroke-linejoin="round"
                  stroke-linecap="round"
                  vector-effect="non-scaling-stroke"
                />
              </svg>
            </div>
          ))}
        </div>
        <div style={{ ...card, display: 'flex', flexDirection: 'column', gap: 16 }}>
          <div style={{ fontSize: 13, fontWeight: 600, letterSpacing: '-0.01em' }}>
            Latency Budget Breakdown (Glass-to-Glass)
          </div>
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(130px, 1fr))', gap: 16 }}>
            {budget.map(([label, key]) => {
              const total = key === 'total_ms';
              return (
                <div key={key} data-stage={key}>
                  <div style={{ fontSize: 12, color: '#6A6A6A' }}>{label}</div>
                  <div
                    data-stage-value=""
                    style={{
                      fontFamily: T.fontMono,
                      fontSize: total ? 18 : 15,
                      fontWeight: total ? 600 : 500,
                      color: total ? accent : '#0F0F0F',
                      marginTop: 4,
                    }}
                  >
                    {stageText(stages[key])}
                  </div>
                </div>
              );
            })}
          </div>
        </div>
        <div data-sinks="" style={{ display: 'flex', flexWrap: 'wrap', gap: 20, fontSize: 13, color: '#6A6A6A' }}>
          <span>
            Video Sink: <b style={{ color: '#0F0F0F' }}>{system.video_sink_type}</b>
          </span>
          <span>
            Audio Sink: <b style={{ color: '#0F0F0F' }}>{system.audio_sink_type}</b>
          </span>
          <span>
            Decoder: <b style={{ color: '#0F0F0F' }}>{system.video_decoder}</b>
          </span>
        </div>
      </div>
    </div>
  );
}
