// The first-start screen: what the product does and the way in.
import { useState } from 'preact/hooks';
import { PrimaryButton } from '../controls/buttons';
import { LogoMark } from '../controls/icons';
import { T, screenStyle } from '../controls/tokens';

export interface WelcomeScreenProps {
  onGetStarted: () => void;
  accent: string;
}

export function WelcomeScreen({ onGetStarted }: WelcomeScreenProps) {
  const [hover, setHover] = useState(false);
  return (
    <div style={screenStyle} data-screen="welcome">
      <div
        style={{
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          textAlign: 'center',
          gap: 20,
          padding: '72px 32px',
        }}
      >
        <LogoMark size={44} stroke={1.5} />
        <h1 style={{ fontSize: 32, fontWeight: 600, letterSpacing: '-0.025em' }}>Use your phone as a camera and mic</h1>
        <p style={{ maxWidth: 440, fontSize: 15, lineHeight: 1.55, color: T.textSecondary }}>
          Kavri sends video and sound from your phone to this computer over Wi-Fi. Apps see “Phone Camera” and “Phone
          Mic”.
        </p>
        <PrimaryButton
          onClick={onGetStarted}
          onMouseEnter={() => setHover(true)}
          onMouseLeave={() => setHover(false)}
          style={{ padding: '0 24px', marginTop: 8, opacity: hover ? 0.85 : 1, transition: 'opacity 0.15s' }}
        >
          Get started
        </PrimaryButton>
        <p style={{ maxWidth: 420, fontSize: 12, lineHeight: 1.5, color: T.textSecondary }}>
          Your system will ask once to allow a virtual camera and microphone. Nothing leaves your network.
        </p>
      </div>
    </div>
  );
}
