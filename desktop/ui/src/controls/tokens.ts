// Token references with their literal fallbacks, as every element writes them.
import './styleUnits';
export const T = {
  textPrimary: 'var(--kavri-text-primary, #0F0F0F)',
  textSecondary: 'var(--kavri-text-secondary, #6A6A6A)',
  textInverse: 'var(--kavri-text-inverse, #FFFFFF)',
  bgSurface: 'var(--kavri-bg-surface, #FFFFFF)',
  bgSurfaceSubtle: 'var(--kavri-bg-surface-subtle, #F8F8F7)',
  borderDivider: 'var(--kavri-border-divider, #F0F0EE)',
  borderStrong: 'var(--kavri-border-strong, #DADAD7)',
  borderSubtle: 'var(--kavri-border-subtle, #E9E9E7)',
  fontSans: 'var(--kavri-font-sans, "Geist", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif)',
  fontMono: 'var(--kavri-font-mono, "Geist Mono", ui-monospace, SFMono-Regular, Menlo, monospace)',
} as const;

// Every full-window screen: the whole window, white, no frame of its own.
export const screenStyle = {
  width: '100%',
  minHeight: '100%',
  background: T.bgSurface,
  display: 'flex',
  flexDirection: 'column',
} as const;
