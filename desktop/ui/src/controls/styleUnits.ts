// Inline styles are written with plain numbers for pixel lengths. This hook
// turns those numbers into "px" values before the element is drawn (the
// framework assigns style values as given, and a bare number is no length).
import { options } from 'preact';

const unitless = new Set([
  'opacity',
  'fontWeight',
  'lineHeight',
  'flex',
  'flexGrow',
  'flexShrink',
  'order',
  'zIndex',
  'aspectRatio',
]);

export function withUnits(style: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key in style) {
    const value = style[key];
    out[key] = typeof value === 'number' && value !== 0 && !unitless.has(key) && key[0] !== '-' ? `${value}px` : value;
  }
  return out;
}

const previous = options.vnode;
options.vnode = (vnode) => {
  const props = vnode.props as { style?: unknown } | null;
  if (typeof vnode.type === 'string' && props && props.style && typeof props.style === 'object') {
    props.style = withUnits(props.style as Record<string, unknown>);
  }
  previous?.(vnode);
};
