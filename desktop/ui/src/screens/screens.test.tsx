// Screens drawn on their own from their props.
import { render, type ComponentChild } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { status } from '../test-support/fixtures';
import { PairingScreen } from './PairingScreen';
import { ReconnectingScreen } from './ReconnectingScreen';
import { TrayPopover } from './TrayPopover';

let root: HTMLElement | undefined;

async function draw(node: ComponentChild): Promise<HTMLElement> {
  root = document.createElement('div');
  document.body.append(root);
  await act(() => render(node, root!));
  return root;
}

const click = (el: Element, name: string) =>
  act(() => [...el.querySelectorAll('button')].find((b) => b.textContent === name)!.click());

afterEach(() => {
  if (root) render(null, root);
  root?.remove();
});

describe('TrayPopover', () => {
  it('names the fallback phone and figures, and reports its three buttons', async () => {
    const onOpenApp = vi.fn();
    const onTogglePause = vi.fn();
    const onDisconnect = vi.fn();
    const el = await draw(
      <TrayPopover
        status={{ ...status(3), telemetry: null, is_paused: true }}
        accent="#C2410C"
        onOpenApp={onOpenApp}
        onTogglePause={onTogglePause}
        onDisconnect={onDisconnect}
      />,
    );
    const text = el.textContent!;
    for (const part of ['Pixel 8', 'Live 42 ms', '5 GHz Wi-Fi', 'Battery: 78%', '6.2 Mbps', '1080p · 30 fps']) {
      expect(text).toContain(part);
    }
    await click(el, 'Resume video');
    await click(el, 'Disconnect');
    await click(el, 'Open Kavri');
    expect([onTogglePause, onDisconnect, onOpenApp].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
  });
});

describe('ReconnectingScreen', () => {
  it.each([
    ['Pixel 9', 'Kavri is trying to reach Pixel 9. Make sure'],
    ['', 'Kavri is trying to reach your phone. Make sure'],
  ])('names %j in its sentence', async (name, sentence) => {
    const el = await draw(<ReconnectingScreen deviceName={name} onCancel={() => {}} />);
    expect(el.textContent).toContain(sentence);
  });
});

describe('PairingScreen', () => {
  const offer = (qr_payload: string, nearby = false) => ({
    pairing_token: 't',
    qr_payload,
    six_digit_code: 'K7P 2QX',
    expires_at_unix_sec: 0,
    nearby_devices: nearby
      ? [{ device_id: 'n1', device_name: 'Galaxy', platform: 'android', ip_address: '10.0.0.5' }]
      : [],
  });

  it('shows markup with leading blanks as it is, and no Nearby list when there is none', async () => {
    const el = await draw(
      <PairingScreen
        pairingInfo={offer('  <svg data-from-host="1"></svg>')}
        onOpenSettings={() => {}}
        onPairNearby={() => {}}
        accent=""
      />,
    );
    expect(el.querySelector('[data-qr-box] svg[data-from-host="1"]')).not.toBeNull();
    expect(el.querySelector('[data-nearby]')).toBeNull();
    expect(el.querySelector('[data-pairing-code]')?.textContent).toBe('K7P 2QX');
    // No back button without onBack.
    expect(el.querySelector('button[aria-label="Back"]')).toBeNull();
  });

  it('reports the nearby phone that "Pair" is pressed for', async () => {
    const onPairNearby = vi.fn();
    const el = await draw(
      <PairingScreen
        pairingInfo={offer('<svg></svg>', true)}
        onBack={() => {}}
        onOpenSettings={() => {}}
        onPairNearby={onPairNearby}
        accent=""
      />,
    );
    expect(el.querySelector('[data-nearby]')?.textContent).toContain('GalaxySame network');
    await click(el, 'Pair');
    expect(onPairNearby).toHaveBeenCalledWith('n1');
  });
});
