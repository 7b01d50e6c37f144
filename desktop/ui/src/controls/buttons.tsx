// The three button kinds of every screen.
import type { ButtonHTMLAttributes, ComponentChildren, CSSProperties } from 'preact';
import { T } from './tokens';

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'style'> & {
  style?: CSSProperties;
  children?: ComponentChildren;
};

export function IconButton({ style, children, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      style={{
        width: 44,
        height: 44,
        borderRadius: 12,
        background: 'transparent',
        border: 'none',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        flexShrink: 0,
        ...style,
      }}
    >
      {children}
    </button>
  );
}

const labelButton = {
  height: 44,
  borderRadius: 12,
  fontSize: 14,
  fontWeight: 500,
  display: 'inline-flex',
  alignItems: 'center',
  justifyContent: 'center',
  whiteSpace: 'nowrap',
} as const;

export function PrimaryButton({ style, children, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      style={{ ...labelButton, border: 'none', background: T.textPrimary, color: T.textInverse, ...style }}
    >
      {children}
    </button>
  );
}

export function SecondaryButton({ style, children, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      style={{
        ...labelButton,
        background: '#FFFFFF',
        border: `1px solid ${T.borderStrong}`,
        color: '#0F0F0F',
        ...style,
      }}
    >
      {children}
    </button>
  );
}
