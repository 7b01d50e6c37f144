// The bar across the top of a screen and what sits on its left.
import type { ComponentChildren, CSSProperties } from 'preact';
import { IconButton } from './buttons';
import { BackIcon, LogoMark } from './icons';
import { T } from './tokens';

export function HeaderBar({ style, children }: { style?: CSSProperties; children?: ComponentChildren }) {
  return (
    <header
      style={{
        display: 'flex',
        alignItems: 'center',
        padding: '10px 0',
        borderBottom: `1px solid ${T.borderDivider}`,
        flexShrink: 0,
        ...style,
      }}
    >
      {children}
    </header>
  );
}

// Pressing and moving this group moves the window (the window layer watches
// the attribute).
export function DragRegion({ style }: { style?: CSSProperties }) {
  return (
    <div
      data-kavri-drag-region=""
      style={{ display: 'flex', alignItems: 'center', gap: 8, cursor: 'grabbing', ...style }}
    >
      <LogoMark size={22} stroke={1.75} />
      <span style={{ fontSize: 15, fontWeight: 600 }}>Kavri</span>
    </div>
  );
}

export function HeaderTitle({ children }: { children: ComponentChildren }) {
  return <span style={{ fontSize: 15, fontWeight: 600, letterSpacing: '-0.01em' }}>{children}</span>;
}

export function BackIconButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <IconButton aria-label={label} onClick={onClick}>
      <BackIcon />
    </IconButton>
  );
}
