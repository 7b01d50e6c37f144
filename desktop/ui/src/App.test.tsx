// The page's view flow against a scripted host bridge, through the real
// callHost, bridge module and hostApi.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UiStatus } from './host/types';
import { device, settings, status } from './test-support/fixtures';
import { ScriptedHost } from './test-support/scriptedHost';

let root: HTMLElement;

async function boot(host: ScriptedHost): Promise<void> {
  window.__KAVRI_HOST__ = host;
  vi.resetModules();
  // Loaded ahead so that the page's own load of the bridge module on its
  // first call finds it ready (module loading is not driven by fake time).
  await import('./host/core');
  const { App } = await import('./App');
  root = document.createElement('div');
  document.body.append(root);
  await act(() => render(<App />, root));
  await settle();
}

// Lets answered calls, the effects they cause and the bridge module load run.
async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const view = () => root.firstElementChild?.getAttribute('data-view');

function button(name: string): HTMLButtonElement {
  const found = [...root.querySelectorAll('button')].find(
    (b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name,
  );
  if (!found) throw new Error(`no button "${name}" on ${view()}`);
  return found;
}

async function press(name: string): Promise<void> {
  await act(() => button(name).click());
  await settle();
}

function baseHost(current: () => UiStatus): ScriptedHost {
  return new ScriptedHost()
    .answer('get_status', () => current())
    .answer('list_paired_devices', [])
    .answer('get_settings', settings);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KAVRI_HOST__;
});

describe('status polling', () => {
  it('keeps Welcome on a first start while the daemon reports state 0', async () => {
    const host = baseHost(() => status(0));
    await boot(host);
    await settle(3 * 800);
    expect(view()).toBe('welcome');
    expect(localStorage.getItem('kavri_has_paired')).toBeNull();
    expect(host.callsOf('get_status').length).toBe(4);
  });

  it('moves a first start to the Live screen on the first poll of state 3 and sets the flag', async () => {
    const host = baseHost(() => status(3));
    await boot(host);
    expect(view()).toBe('connected');
    expect(localStorage.getItem('kavri_has_paired')).toBe('true');
    expect(root.querySelector('[data-screen="connected"]')).not.toBeNull();
  });

  it('opens on Reconnecting when the flag is set and stays there until state 3', async () => {
    localStorage.setItem('kavri_has_paired', 'true');
    let current = status(0);
    const host = baseHost(() => current);
    await boot(host);
    expect(view()).toBe('reconnecting');
    await settle(2 * 800);
    expect(view()).toBe('reconnecting');
    current = status(3);
    await settle(800);
    expect(view()).toBe('connected');
  });

  it('switches the Live screen to Reconnecting on state 4 and back on state 3', async () => {
    let current = status(3);
    const host = baseHost(() => current);
    await boot(host);
    expect(view()).toBe('connected');
    current = status(4);
    await settle(800);
    expect(view()).toBe('reconnecting');
    current = status(3);
    await settle(800);
    expect(view()).toBe('connected');
  });

  it('leaves the Live screen for Welcome on state 0 when no phone has been seen', async () => {
    const host = baseHost(() => status(0)).answer('start_pairing', {
      ...offer,
      nearby_devices: [{ device_id: 'n1', device_name: 'Nearby', platform: 'ios', ip_address: '10.0.0.9' }],
    });
    await boot(host);
    await press('Get started');
    host.hold('get_status');
    await press('Pair');
    expect(view()).toBe('connected');
    await act(() => host.held.shift()!.resolve(status(0)));
    await settle();
    expect(view()).toBe('welcome');
  });

  it.each([1, 2])('changes no view on state %i', async (state) => {
    let current = status(state);
    const host = baseHost(() => current);
    await boot(host);
    await settle(2 * 800);
    expect(view()).toBe('welcome');
    current = status(3);
    await settle(800);
    current = status(state);
    await settle(2 * 800);
    expect(view()).toBe('connected');
  });

  it('starts no poll while the previous one has not answered', async () => {
    const host = baseHost(() => status(0)).hold('get_status');
    await boot(host);
    await settle(10 * 800);
    expect(host.callsOf('get_status').length).toBe(1);
    await act(() => host.held.shift()!.resolve(status(0)));
    await settle();
    expect(host.callsOf('get_status').length).toBe(1);
    await settle(800);
    expect(host.callsOf('get_status').length).toBe(2);
  });

  it('ignores the answer of a poll begun before a view change and polls again once it is in', async () => {
    const host = baseHost(() => status(0))
      .answer('start_pairing', {
        pairing_token: 't',
        qr_payload: '<svg></svg>',
        six_digit_code: 'ABC DEF',
        expires_at_unix_sec: 1,
        nearby_devices: [],
      })
      .hold('get_status');
    await boot(host);
    await act(() => host.held.shift()!.resolve(status(0)));
    await settle(800);
    expect(host.held.length).toBe(1);
    await press('Get started');
    expect(view()).toBe('pairing');
    expect(host.callsOf('get_status').length).toBe(2);

    // The held poll belongs to the Welcome view's polling: its state 3 is stale.
    await act(() => host.held.shift()!.resolve(status(3)));
    await settle();
    expect(view()).toBe('pairing');
    // The new view's first poll starts as soon as the stale one has answered.
    expect(host.callsOf('get_status').length).toBe(3);
    await act(() => host.held.shift()!.resolve(status(3)));
    await settle();
    expect(view()).toBe('connected');
  });

  it('keeps the last status and goes on polling when a poll fails', async () => {
    let fail = false;
    const host = baseHost(() => {
      if (fail) throw 'daemon gone';
      return status(3);
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await boot(host);
    fail = true;
    await settle(2 * 800);
    expect(errors).toHaveBeenCalledWith('Failed to get status:', 'daemon gone');
    expect(view()).toBe('connected');
    expect(root.querySelector('[data-figure="Latency"]')?.textContent).toBe('42 ms');
    fail = false;
    await settle(800);
    // One poll at load, one at once for the Live view, two ticks, one more.
    expect(host.callsOf('get_status').length).toBe(5);
  });
});

describe('start-of-page loads', () => {
  it('sets the flag from a non-empty list of paired phones', async () => {
    const host = baseHost(() => status(0)).answer('list_paired_devices', [device('a')]);
    await boot(host);
    expect(localStorage.getItem('kavri_has_paired')).toBe('true');
    expect(view()).toBe('welcome');
  });

  it('leaves the flag alone for an empty list', async () => {
    await boot(baseHost(() => status(0)));
    expect(localStorage.getItem('kavri_has_paired')).toBeNull();
  });

  it('keeps the Settings view empty until the settings have arrived', async () => {
    const host = baseHost(() => status(0))
      .answer('start_pairing', offer)
      .hold('get_settings');
    await boot(host);
    await press('Get started');
    await press('Settings');
    expect(view()).toBe('settings');
    expect(root.querySelector('main')?.childElementCount).toBe(0);
    await act(() => host.held.shift()!.resolve(settings));
    await settle();
    expect(root.querySelector('[data-screen="settings"]')).not.toBeNull();
  });

  it('keeps the Live view empty until the first status has arrived', async () => {
    const host = baseHost(() => status(0)).answer('start_pairing', {
      ...offer,
      nearby_devices: [{ device_id: 'n1', device_name: 'Nearby', platform: 'ios', ip_address: '10.0.0.9' }],
    });
    host.hold('get_status');
    await boot(host);
    await press('Get started');
    await press('Pair');
    expect(view()).toBe('connected');
    expect(root.querySelector('main')?.childElementCount).toBe(0);
  });
});

const offer = {
  pairing_token: 't',
  qr_payload: '<svg></svg>',
  six_digit_code: 'ABC DEF',
  expires_at_unix_sec: 1,
  nearby_devices: [],
};

describe('user actions', () => {
  // Boots on the Live screen with every host command scripted.
  async function live(extra: Partial<UiStatus> = {}) {
    let current = status(3, extra);
    const host = baseHost(() => current)
      .answer('set_camera', { success: true, message: 'ok' })
      .answer('set_audio', { success: true, message: 'ok' })
      .answer('set_paused', (args: Record<string, unknown>) => {
        current = { ...current, is_paused: args.paused as boolean };
        return { success: true, message: 'ok' };
      })
      .answer('disconnect_session', () => {
        current = status(0);
        return { success: true, message: 'ok' };
      })
      .answer('update_settings', { success: true, message: 'ok' })
      .answer('update_device', { success: true, message: 'ok' })
      .answer('forget_device', { success: true, message: 'ok' })
      .answer('start_pairing', offer)
      .answer('list_paired_devices', [device('a'), device('b')])
      .answer('get_diagnostics', {
        health_status: 'Healthy',
        mode: 'Auto',
        latency_history: [],
        bitrate_history: [],
        loss_history: [],
        stages: null,
        system: null,
      });
    await boot(host);
    expect(view()).toBe('connected');
    return host;
  }

  it.each([
    ['Front', { facing: 'front' }],
    ['Rear', { facing: 'rear' }],
    ['2x', { lens: '2x' }],
    ['Auto-exposure', { autoExposure: false }],
    ['Noise reduction', { noiseReduction: true }],
    ['Low-light boost', { lowLightBoost: true }],
    ['Portrait crop', { portraitCrop: true }],
  ])('"%s" sends set_camera with only the changed key, then reads the status', async (name, args) => {
    const host = await live();
    const from = host.calls.length;
    await press(name);
    expect(host.calls.slice(from)).toEqual([
      { command: 'set_camera', args },
      { command: 'get_status', args: {} },
    ]);
  });

  it('"Stereo" on the Live screen sends the channels and the current quality only', async () => {
    const host = await live();
    const from = host.calls.length;
    await press('Stereo');
    expect(host.calls.slice(from)).toEqual([
      { command: 'set_audio', args: { channels: 2, quality: 'music' } },
      { command: 'get_status', args: {} },
    ]);
  });

  it('pause toggles the status value and re-reads it', async () => {
    const host = await live();
    const from = host.calls.length;
    await press('Pause video');
    expect(host.calls.slice(from)).toEqual([
      { command: 'set_paused', args: { paused: true } },
      { command: 'get_status', args: {} },
    ]);
    expect(root.textContent).toContain('Video Paused');
    await press('Resume video');
    expect(host.callsOf('set_paused').at(-1)?.args).toEqual({ paused: false });
  });

  it('disconnect calls the host, re-reads the status and shows Welcome', async () => {
    const host = await live();
    const from = host.calls.length;
    await press('Disconnect');
    expect(host.commandsSince(from).slice(0, 2)).toEqual(['disconnect_session', 'get_status']);
    expect(view()).toBe('welcome');
  });

  it('opens Diagnostics at once and shows the report when it arrives', async () => {
    const host = await live();
    host.hold('get_diagnostics');
    await press('Connection details');
    expect(view()).toBe('diagnostics');
    const total = () => root.querySelector('[data-stage="total_ms"] [data-stage-value]')?.textContent;
    expect(total()).toBe('60 ms');
    const report = {
      health_status: 'Healthy',
      mode: 'Auto',
      latency_history: [],
      bitrate_history: [],
      loss_history: [],
      stages: {
        camera_exposure_ms: 1,
        hardware_encode_ms: 6.5,
        network_transit_ms: 3,
        jitter_buffer_ms: 20,
        hardware_decode_ms: 5,
        sink_output_ms: 6,
        total_ms: 41.5,
      },
      system: null,
    };
    await act(() => host.held.shift()!.resolve(report));
    await settle();
    expect(total()).toBe('41.5 ms');
    expect(root.querySelector('[data-stage="hardware_encode_ms"] [data-stage-value]')?.textContent).toBe('6.5 ms');
    expect(root.querySelector('[data-stage="jitter_buffer_ms"] [data-stage-value]')?.textContent).toBe('20 ms');
    await press('Back');
    expect(view()).toBe('connected');
  });

  it('Settings sends the four audio keys for a switch and the complete object for a video choice', async () => {
    const host = await live();
    await press('Settings');
    expect(view()).toBe('settings');
    let from = host.calls.length;
    await press('Noise suppression');
    expect(host.calls.slice(from)).toEqual([
      {
        command: 'set_audio',
        args: { channels: 1, quality: 'music', noiseSuppression: false, echoCancellation: false },
      },
      { command: 'get_status', args: {} },
    ]);
    from = host.calls.length;
    await press('Echo cancellation');
    expect(host.calls[from].args).toEqual({
      channels: 1,
      quality: 'music',
      noiseSuppression: true,
      echoCancellation: true,
    });

    await press('Video');
    from = host.calls.length;
    await press('4K');
    expect(host.calls.slice(from)).toEqual([
      {
        command: 'update_settings',
        args: { settings: { ...settings, preferred_width: 3840, preferred_height: 2160 } },
      },
    ]);
    // The object sent becomes the page's settings without a re-read.
    expect(host.callsOf('get_settings').length).toBe(1);
    from = host.calls.length;
    await press('30 fps');
    expect(host.calls[from].args).toEqual({
      settings: { ...settings, preferred_width: 3840, preferred_height: 2160, preferred_fps: 30 },
    });

    await press('Back to Kavri');
    expect(view()).toBe('connected');
  });

  it('Settings goes back to Welcome when no phone is connected', async () => {
    const host = baseHost(() => status(0)).answer('start_pairing', offer);
    await boot(host);
    await press('Get started');
    await press('Settings');
    await press('Back to Kavri');
    expect(view()).toBe('welcome');
  });

  it('the device actions send deviceId and autoConnect, then re-read the list', async () => {
    const host = await live({ connected_device: device('b') });
    await press('Settings');
    await press('Devices');
    expect(view()).toBe('devices');
    const row = root.querySelector('[data-device="a"]')!;
    let from = host.calls.length;
    await act(() => (row.querySelector('[role="switch"]') as HTMLButtonElement).click());
    await settle();
    expect(host.calls.slice(from)).toEqual([
      { command: 'update_device', args: { deviceId: 'a', autoConnect: false } },
      { command: 'list_paired_devices', args: {} },
    ]);
    from = host.calls.length;
    await act(() => [...row.querySelectorAll('button')].find((b) => b.textContent === 'Forget')!.click());
    await settle();
    expect(host.calls.slice(from)).toEqual([
      { command: 'forget_device', args: { deviceId: 'a' } },
      { command: 'list_paired_devices', args: {} },
    ]);
    expect(root.querySelector('[data-device="b"]')?.textContent).toContain('Connected');

    from = host.calls.length;
    await press('Add a phone');
    expect(host.commandsSince(from, { withPolls: false })).toEqual(['start_pairing']);
    expect(view()).toBe('pairing');
  });

  it('opening Devices reads the list again and shows a phone paired since the page started', async () => {
    const host = baseHost(() => status(0)).answer('start_pairing', offer);
    await boot(host);
    host.answer('list_paired_devices', [device('new')]);
    await press('Get started');
    await press('Settings');
    const from = host.calls.length;
    await press('Devices');
    expect(host.commandsSince(from, { withPolls: false })).toEqual(['list_paired_devices']);
    expect(view()).toBe('devices');
    expect(root.querySelector('[data-device="new"]')?.textContent).toContain('Phone new');
  });

  it('a rejected call ends the action with the view unchanged', async () => {
    const host = await live();
    host.answer('disconnect_session', () => {
      throw 'refused';
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const from = host.calls.length;
    await press('Disconnect');
    expect(host.commandsSince(from, { withPolls: false })).toEqual(['disconnect_session']);
    expect(view()).toBe('connected');
  });

  it('the accent choice changes the live dot at once and sends nothing', async () => {
    const host = await live();
    await press('Settings');
    await press('General');
    const from = host.calls.length;
    await press('Electric Blue');
    expect(host.commandsSince(from, { withPolls: false })).toEqual([]);
    await press('Back to Kavri');
    const dot = root.querySelector('[data-connection-pill] [data-pill-dot]') as HTMLElement;
    expect(dot.style.background.toLowerCase()).toMatch(/#2f5bea|rgb\(47, 91, 234\)/);
  });
});

describe('the pairing offer', () => {
  const start = Date.UTC(2026, 0, 5, 9, 0, 0);
  const startSec = start / 1000;
  const nearby = [{ device_id: 'n1', device_name: 'Nearby', platform: 'ios', ip_address: '10.0.0.9' }];
  const daemonOffer = (code: string, expiresAt: number, token = `token-${code}`) => ({
    pairing_token: token,
    qr_payload: `<svg data-offer="${code}"></svg>`,
    six_digit_code: code,
    expires_at_unix_sec: expiresAt,
    nearby_devices: nearby,
  });
  const shownCode = () => root.querySelector('[data-pairing-code]')?.textContent;
  const shownQr = () => root.querySelector('[data-qr-box] svg')?.getAttribute('data-offer');
  const screenText = () => root.querySelector('[data-screen="pairing"]')?.textContent;

  // On the Pairing screen with the first of `offers`; each later start_pairing
  // answers the next one (the last one again once they are used up), as a new
  // object each time, as the bridge does.
  async function pairing(offers: object[]) {
    vi.setSystemTime(start);
    let next = 0;
    const host = baseHost(() => status(1)).answer('start_pairing', () => ({
      ...offers[Math.min(next++, offers.length - 1)],
    }));
    await boot(host);
    await press('Get started');
    expect(view()).toBe('pairing');
    return host;
  }

  it('is fetched again when a daemon offer expires, and only the code and the QR code change', async () => {
    const host = await pairing([
      daemonOffer('111 111', startSec + 120),
      daemonOffer('222 222', startSec + 240),
      daemonOffer('333 333', startSec + 360),
    ]);
    expect(shownCode()).toBe('111 111');
    expect(shownQr()).toBe('111 111');
    const before = screenText()!;

    await settle(120_000 - 1);
    expect(host.callsOf('start_pairing').length).toBe(1);
    await settle(1);
    expect(host.callsOf('start_pairing').length).toBe(2);
    expect(view()).toBe('pairing');
    expect(shownCode()).toBe('222 222');
    expect(shownQr()).toBe('222 222');
    expect(screenText()).toBe(before.replace('111 111', '222 222'));

    // The new offer is followed in turn.
    await settle(120_000);
    expect(host.callsOf('start_pairing').length).toBe(3);
    expect(shownCode()).toBe('333 333');
    expect(shownQr()).toBe('333 333');
  });

  it.each([
    ["the desktop program's offline offer", 'demo-pair-tok'],
    ["the preview host's offer", 'tkn-demo-link'],
  ])('is left as it is when it is %s', async (_, token) => {
    const host = await pairing([daemonOffer('9QD W3M', startSec + 120, token)]);
    await settle(10 * 60_000);
    expect(host.callsOf('start_pairing').length).toBe(1);
    expect(shownCode()).toBe('9QD W3M');
    expect(view()).toBe('pairing');
  });

  it('is not fetched again once the Pairing screen is left', async () => {
    const host = await pairing([daemonOffer('111 111', startSec + 120)]);
    await settle(60_000);
    await press('Back');
    expect(view()).toBe('welcome');
    await settle(10 * 60_000);
    expect(host.callsOf('start_pairing').length).toBe(1);
  });

  it('drops a new offer that arrives after the Pairing screen was left', async () => {
    const host = await pairing([daemonOffer('111 111', startSec + 120), daemonOffer('222 222', startSec + 240)]);
    host.hold('start_pairing');
    await settle(120_000);
    expect(host.held.length).toBe(1);
    await press('Back');
    await act(() => host.held.shift()!.resolve(daemonOffer('999 999', startSec + 240)));
    await settle(10 * 60_000);
    expect(host.callsOf('start_pairing').length).toBe(2);
    expect(view()).toBe('welcome');
  });

  it('is fetched again no sooner than once a second when every offer arrives expired', async () => {
    const host = await pairing([daemonOffer('111 111', startSec - 5)]);
    for (const calls of [1, 2, 3, 4]) {
      await settle(999);
      expect(host.callsOf('start_pairing').length).toBe(calls);
      await settle(1);
      expect(host.callsOf('start_pairing').length).toBe(calls + 1);
    }
  });
});
