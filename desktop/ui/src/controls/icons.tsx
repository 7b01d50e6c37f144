// The line icons the screens share.
import { T } from './tokens';

interface IconProps {
  size?: number;
  stroke?: number;
  color?: string;
}

const lineIcon = (size: number, stroke: number, color: string) => ({
  width: size,
  height: size,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: color,
  'stroke-width': stroke,
  'stroke-linecap': 'round' as const,
  'stroke-linejoin': 'round' as const,
  'aria-hidden': true,
});

export function LogoMark({ size = 22, stroke = 1.75, color = T.textPrimary }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" style={{ flexShrink: 0 }}>
      <circle cx="12" cy="12" r="9" fill="none" stroke={color} stroke-width={stroke} />
      <circle cx="12" cy="12" r="3.2" fill={color} />
    </svg>
  );
}

export function SettingsIcon({ size = 20, stroke = 1.75, color = T.textPrimary }: IconProps) {
  return (
    <svg {...lineIcon(size, stroke, color)}>
      <path d="M4 7h10" />
      <path d="M18 7h2" />
      <path d="M4 17h2" />
      <path d="M10 17h10" />
      <circle cx="16" cy="7" r="2" />
      <circle cx="8" cy="17" r="2" />
    </svg>
  );
}

export function BackIcon({ size = 20, stroke = 1.75, color = T.textPrimary }: IconProps) {
  return (
    <svg {...lineIcon(size, stroke, color)}>
      <path d="M15 5l-7 7 7 7" />
    </svg>
  );
}

export function PhoneIcon({ size = 20, stroke = 1.75, color = T.textPrimary }: IconProps) {
  return (
    <svg {...lineIcon(size, stroke, color)} style={{ flexShrink: 0 }}>
      <rect x="7" y="2.5" width="10" height="19" rx="2.5" />
      <path d="M11 18.5h2" />
    </svg>
  );
}
