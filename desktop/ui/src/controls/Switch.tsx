// An on/off switch and the labelled row that holds one.
import type { CSSProperties } from 'preact';
import { T } from './tokens';

interface SwitchProps {
  checked: boolean;
  onToggle: () => void;
  label: string;
  animate?: boolean;
}

export function Switch({ checked, onToggle, label, animate = false }: SwitchProps) {
  const transition = animate ? 'all 0.15s ease' : undefined;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={onToggle}
      style={{
        width: 56,
        height: 44,
        padding: 0,
        border: 'none',
        background: 'transparent',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        flexShrink: 0,
      }}
    >
      <span
        style={{
          position: 'relative',
          display: 'block',
          width: 48,
          height: 28,
          borderRadius: 14,
          background: checked ? '#0F0F0F' : '#D4D4D1',
          transition,
        }}
      >
        <span
          style={{
            position: 'absolute',
            top: 4,
            left: checked ? 24 : 4,
            width: 20,
            height: 20,
            borderRadius: '50%',
            background: '#FFFFFF',
            transition,
          }}
        />
      </span>
    </button>
  );
}

interface SettingRowProps {
  label: string;
  description: string;
  checked: boolean;
  onToggle: () => void;
  padding?: string;
  animate?: boolean;
  style?: CSSProperties;
}

export function SettingRow({ label, description, checked, onToggle, padding, animate, style }: SettingRowProps) {
  return (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'space-between',
        gap: 16,
        borderTop: `1px solid ${T.borderDivider}`,
        padding,
        ...style,
      }}
    >
      <div style={{ minWidth: 0 }}>
        <div style={{ fontSize: 14, fontWeight: 500 }}>{label}</div>
        <div style={{ fontSize: 12, color: T.textSecondary, marginTop: 2 }}>{description}</div>
      </div>
      <Switch checked={checked} onToggle={onToggle} label={label} animate={animate} />
    </div>
  );
}
