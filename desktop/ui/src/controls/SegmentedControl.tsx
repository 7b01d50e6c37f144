// A track of equal buttons of which one (or none) is selected.
import type { CSSProperties } from 'preact';
import { T } from './tokens';

export interface SegmentOption<V> {
  value: V;
  label: string;
}

interface Props<V> {
  options: SegmentOption<V>[];
  selected: V | undefined;
  onSelect: (value: V) => void;
  // The track's colour: the subtle surface token unless a screen says otherwise.
  track?: string;
  // Whether the buttons report their pressed state to assistive technology.
  reportPressed?: boolean;
  buttonStyle?: CSSProperties;
  style?: CSSProperties;
  label?: string;
}

export function SegmentedControl<V>({
  options,
  selected,
  onSelect,
  track = T.bgSurfaceSubtle,
  reportPressed = true,
  buttonStyle,
  style,
  label,
}: Props<V>) {
  return (
    <div
      role="group"
      aria-label={label}
      data-segmented=""
      style={{ display: 'flex', padding: 3, gap: 2, borderRadius: 11, background: track, ...style }}
    >
      {options.map((option) => {
        const on = option.value === selected;
        return (
          <button
            type="button"
            key={String(option.value)}
            aria-pressed={reportPressed ? on : undefined}
            onClick={() => onSelect(option.value)}
            style={{
              flex: 1,
              height: 44,
              borderRadius: 8,
              border: 'none',
              fontSize: 14,
              fontWeight: 500,
              whiteSpace: 'nowrap',
              background: on ? '#FFFFFF' : 'transparent',
              color: on ? '#0F0F0F' : '#6A6A6A',
              boxShadow: on ? '0 1px 2px rgba(15, 15, 15, 0.08)' : 'none',
              ...buttonStyle,
            }}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
