// Small labels: section headings, pills and the level meter.
import type { ComponentChildren, CSSProperties } from 'preact';
import { T } from './tokens';

export function SectionLabel({ children, style }: { children: ComponentChildren; style?: CSSProperties }) {
  return (
    <div
      style={{ fontSize: 12, color: T.textSecondary, letterSpacing: '0.06em', textTransform: 'uppercase', ...style }}
    >
      {children}
    </div>
  );
}

export const livePill = { background: '#EAF5F1', color: '#0B6B53' } as const;
export const warnPill = { background: '#FEF3C7', color: '#92400E', dot: '#D97706' } as const;

interface PillProps {
  dot: string;
  dotSize?: number;
  style?: CSSProperties;
  children: ComponentChildren;
}

// A rounded label with a small round dot before its text.
export function Pill({ dot, dotSize = 7, style, children }: PillProps) {
  return (
    <span
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 6,
        borderRadius: 999,
        whiteSpace: 'nowrap',
        ...style,
      }}
    >
      <span
        data-pill-dot=""
        style={{ width: dotSize, height: dotSize, borderRadius: '50%', background: dot, flexShrink: 0 }}
      />
      {children}
    </span>
  );
}

// The bar's width in percent for a level in dB: 8 % at -60 dB and below,
// 100 % at 0 dB.
export function meterWidth(level: number): number {
  return Math.max(8, Math.min(100, Math.round(((level + 60) / 60) * 100)));
}

export function Meter({ name, level, accent }: { name: string; level: number; accent: string }) {
  return (
    <div data-meter={name}>
      <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 12, color: T.textSecondary }}>
        <span>{name}</span>
        <span style={{ fontFamily: T.fontMono }}>{level} dB</span>
      </div>
      <div style={{ marginTop: 8, height: 6, borderRadius: 3, background: '#EDEDEB', overflow: 'hidden' }}>
        <div
          data-meter-fill=""
          style={{
            height: '100%',
            width: `${meterWidth(level)}%`,
            background: accent,
            borderRadius: 3,
            transition: 'width 0.1s linear',
          }}
        />
      </div>
    </div>
  );
}
