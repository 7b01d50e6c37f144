// The built page in Debian's Chromium, served from the build directory: each
// screen reached through its controls, against the preview host (no bridge)
// and against a scripted bridge where a screen needs a connected phone.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { UiStatus } from '../../src/host/types';
import { device, settings, status } from '../../src/test-support/fixtures';
import { encodeQrSvg } from '../../src/qr';
import { bridgeCalls, installBridge, type BridgeModel } from './bridge';
import { decodeQr, launchChromium, painted, required, screenshot, serveDirectory } from './support';

let browser: Browser;
let server: { url: string; close: () => Promise<void> };
let context: BrowserContext;
let page: Page;
let consoleErrors: string[];
let requests: string[];

beforeAll(async () => {
  server = await serveDirectory(required('KAVRI_PAGE_DIST'));
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 1040, height: 720 } });
  page = await context.newPage();
  consoleErrors = [];
  requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
});

afterEach(async () => {
  await context.close();
  // No screen loads or runs anything that the page's content security policy refuses.
  expect(consoleErrors.filter((e) => e.includes('Content Security Policy'))).toEqual([]);
});

const open = async (path = '/') => {
  await page.goto(server.url + path);
  await page.locator('[data-screen]').first().waitFor();
};
const view = () => page.locator('[data-view]').getAttribute('data-view');
const screen = (name: string) => page.locator(`[data-screen="${name}"]`);
const press = (name: string) => page.getByRole('button', { name, exact: true }).click();
const trackColour = (group: string) =>
  page.getByRole('group', { name: group }).evaluate((el) => getComputedStyle(el).backgroundColor);

describe('against the preview host', () => {
  it('draws Welcome with the style sheet, its tokens and fonts', async () => {
    await open();
    await expect.poll(view).toBe('welcome');
    await expect.poll(() => page.locator('h1').textContent()).toBe('Use your phone as a camera and mic');
    const sheet = await page.evaluate(async () => {
      await document.fonts.ready;
      const names = new Set<string>();
      for (const s of document.styleSheets)
        for (const r of s.cssRules)
          if (r instanceof CSSStyleRule && r.selectorText === ':root')
            for (const p of r.style) if (p.startsWith('--kavri-')) names.add(p);
      const root = getComputedStyle(document.documentElement);
      const faces = [...document.fonts].filter(
        (f) => f.family.replace(/"/g, '') === 'Geist' || f.family.replace(/"/g, '') === 'Geist Mono',
      );
      await Promise.all(faces.map((f) => f.load().catch(() => null)));
      return {
        tokens: names.size,
        values: [
          'text-primary',
          'text-secondary',
          'text-inverse',
          'bg-surface',
          'bg-surface-subtle',
          'border-divider',
          'border-strong',
          'border-subtle',
        ].map((t) => {
          const probe = document.createElement('i');
          probe.style.color = `var(--kavri-${t})`;
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          return colour;
        }),
        fontsSans: root.getPropertyValue('--kavri-font-sans').trim(),
        fontsMono: root.getPropertyValue('--kavri-font-mono').trim(),
        faces: faces.length,
        loaded: faces.filter((f) => f.status === 'loaded').length,
        bodyFont: getComputedStyle(document.body).fontFamily,
      };
    });
    expect(sheet.tokens).toBe(109);
    expect(sheet.values).toEqual([
      'rgb(15, 15, 15)',
      'rgb(106, 106, 106)',
      'rgb(255, 255, 255)',
      'rgb(255, 255, 255)',
      'rgb(248, 248, 247)',
      'rgb(240, 240, 238)',
      'rgb(218, 218, 215)',
      'rgb(233, 233, 231)',
    ]);
    expect(sheet.fontsSans.startsWith('"Geist",')).toBe(true);
    expect(sheet.fontsMono.startsWith('"Geist Mono",')).toBe(true);
    expect(sheet.faces).toBe(27);
    expect(sheet.loaded).toBe(27);
    expect(sheet.bodyFont.startsWith('Geist')).toBe(true);
    await screenshot(page, 'welcome');
    expect(consoleErrors).toEqual([]);
    // Without the bridge the bridge module is never fetched, and nothing but
    // the shell, the script and the style sheet is (the fonts are inlined).
    await press('Get started');
    await screen('pairing').waitFor();
    expect(requests.filter((r) => r !== '/').map((r) => r.replace(/-[\w-]+\./, '-*.'))).toEqual([
      '/assets/index-*.js',
      '/assets/index-*.css',
    ]);
  });

  it('outlines a keyboard-focused button and not a clicked one', async () => {
    await open();
    const outline = (name: string) =>
      page.getByRole('button', { name, exact: true }).evaluate((el) => {
        const s = getComputedStyle(el);
        return {
          focused: el === document.activeElement,
          outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor} ${s.outlineOffset}`,
        };
      });
    await page.keyboard.press('Tab');
    expect(await outline('Get started')).toEqual({ focused: true, outline: 'solid 2px rgb(15, 15, 15) 2px' });
    await screenshot(page, 'welcome-keyboard-focus');
    await press('Get started');
    await press('Settings');
    await screen('settings').waitFor();
    await page.getByRole('button', { name: 'Video', exact: true }).click();
    expect((await outline('Video')).focused).toBe(true);
    expect((await outline('Video')).outline.startsWith('none')).toBe(true);
    await page.keyboard.press('Tab');
    expect(await outline('Advanced')).toEqual({ focused: true, outline: 'solid 2px rgb(15, 15, 15) 2px' });
  });

  it('"Get started" shows Pairing with the demonstration code and a QR code of the link', async () => {
    await open();
    await press('Get started');
    await screen('pairing').waitFor();
    expect(await page.locator('[data-pairing-code]').textContent()).toBe('9QD W3M');
    await page.locator('[data-qr-box] svg').waitFor();
    expect(await decodeQr(page.locator('[data-qr-box]'))).toBe('kavri://pair?ip=127.0.0.1&port=8443&code=9QDW3M');
    expect(await page.getByText('Nearby', { exact: true }).count()).toBe(0);
    await screenshot(page, 'pairing');
    await press('Back');
    await screen('welcome').waitFor();
  });

  it('reaches Settings from Pairing, shows each section, and reopens on Audio', async () => {
    await open();
    await press('Get started');
    await screen('pairing').waitFor();
    await press('Settings');
    await screen('settings').waitFor();
    expect(await page.locator('[data-settings-section]').getAttribute('data-settings-section')).toBe('audio');
    expect(await trackColour('Channels')).toBe('rgb(248, 248, 247)');
    expect(await page.getByRole('button', { name: 'Mono' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('[data-quality-hint]').textContent()).toBe('64 kbps · standard quality');
    await screenshot(page, 'settings-audio');

    // The preview model takes the change and the screen shows it.
    await press('Stereo');
    await expect.poll(() => page.getByRole('button', { name: 'Stereo' }).getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => page.locator('[data-quality-hint]').textContent()).toBe('96 kbps · natural stereo balance');

    await press('Video');
    expect(await trackColour('Resolution')).toBe('rgb(241, 241, 239)');
    expect(await page.getByRole('button', { name: '1080p' }).getAttribute('aria-pressed')).toBeNull();
    await screenshot(page, 'settings-video');
    await press('General');
    await screenshot(page, 'settings-general');
    await press('Advanced');
    expect(await page.getByLabel('WHIP Signaling Port').inputValue()).toBe('8443');
    await screenshot(page, 'settings-advanced');

    await press('Devices');
    await screen('devices').waitFor();
    expect(await page.locator('[data-device]').count()).toBe(0);
    await screenshot(page, 'devices-empty');
    await press('Back');
    await screen('settings').waitFor();
    expect(await page.locator('[data-settings-section]').getAttribute('data-settings-section')).toBe('audio');

    await press('Video');
    await press('Back to Kavri');
    await screen('welcome').waitFor();
    await press('Get started');
    await press('Settings');
    await screen('settings').waitFor();
    expect(await page.locator('[data-settings-section]').getAttribute('data-settings-section')).toBe('audio');
  });

  it('opens on Reconnecting once a phone has been seen', async () => {
    await page.addInitScript(() => localStorage.setItem('kavri_has_paired', 'true'));
    await open();
    await screen('reconnecting').waitFor();
    expect(await screen('reconnecting').textContent()).toContain('Kavri is trying to reach Phone. Make sure');
    await screenshot(page, 'reconnecting');
    await press('Cancel and disconnect');
    await screen('welcome').waitFor();
  });
});

describe('against a scripted bridge', () => {
  const bare: UiStatus = { ...status(3), telemetry: null, camera: null, audio: null };

  async function withBridge(model: BridgeModel, path = '/') {
    await installBridge(page, model);
    await open(path);
  }

  it('shows the Live screen fallbacks, the capture and the mono meter, and stops the capture when left', async () => {
    await page.addInitScript(() => {
      const media = navigator.mediaDevices;
      const grant = media.getUserMedia.bind(media);
      const streams: MediaStream[] = [];
      (window as unknown as { __streams: MediaStream[] }).__streams = streams;
      media.getUserMedia = async (constraints) => {
        const stream = await grant(constraints);
        streams.push(stream);
        return stream;
      };
    });
    await withBridge({ status: bare, settings });
    await screen('connected').waitFor();
    const figures = await page.locator('[data-figure]').allTextContents();
    expect(figures).toEqual(['42 ms', '6.2 Mbps', '0.1%', '78%']);
    expect(await page.locator('[data-caption]').textContent()).toBe('Rear · 1080p · 30 fps');
    expect(await page.getByRole('button', { name: '1x' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('switch', { name: 'Auto-exposure' }).getAttribute('aria-checked')).toBe('true');
    expect(await page.getByRole('switch', { name: 'Noise reduction' }).getAttribute('aria-checked')).toBe('true');
    expect(await page.locator('[data-audio-block="mono"] [data-meter="Phone Mic"]').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Connection details' }).textContent()).toBe('Live 42 ms');
    // The fake camera is attached to the preview.
    await page.locator('[data-preview-overlay]').waitFor({ state: 'detached' });
    await expect
      .poll(() => page.locator('video').evaluate((v) => (v as HTMLVideoElement).videoWidth))
      .toBeGreaterThan(0);
    await screenshot(page, 'live');
    expect(requests.filter((r) => r.startsWith('/assets/core-')).length).toBe(1);

    const tracks = () =>
      page.evaluate(() =>
        (window as unknown as { __streams: MediaStream[] }).__streams.flatMap((s) =>
          s.getTracks().map((t) => `${t.kind} ${t.readyState}`),
        ),
      );
    expect(await tracks()).toEqual(['audio live', 'video live']);
    await press('Settings');
    await screen('settings').waitFor();
    expect(await tracks()).toEqual(['audio ended', 'video ended']);
  });

  it('draws stereo meters one dB apart, each as wide as the formula gives, in the accent colour', async () => {
    await withBridge({ status: status(3, { audio: { ...status(3).audio!, channels: 2 } }), settings });
    await page.locator('[data-audio-block="stereo"]').waitFor();
    // The fake microphone's beeps lift the level above silence.
    await expect
      .poll(
        () =>
          page
            .locator('[data-meter="Left"] span:last-child')
            .textContent()
            .then((t) => parseInt(t!, 10)),
        {
          timeout: 20_000,
          interval: 20,
        },
      )
      .toBeGreaterThan(-60);
    for (let i = 0; i < 5; i++) {
      const meters = await page.evaluate(() =>
        [...document.querySelectorAll('[data-meter]')].map((m) => ({
          level: parseInt(m.querySelector('span:last-child')!.textContent!, 10),
          width: (m.querySelector('[data-meter-fill]') as HTMLElement).style.width,
          colour: getComputedStyle(m.querySelector('[data-meter-fill]')!).backgroundColor,
        })),
      );
      expect(meters.length).toBe(2);
      expect(meters[1].level).toBe(meters[0].level - 1);
      for (const m of meters) {
        expect(m.width).toBe(`${Math.max(8, Math.min(100, Math.round(((m.level + 60) / 60) * 100)))}%`);
        expect(m.colour).toBe('rgb(11, 122, 95)');
      }
      await painted(page);
    }
    await screenshot(page, 'live-stereo');
  });

  it('shows a paused status and reports the toggle', async () => {
    await withBridge({ status: { ...status(3), is_paused: true }, settings });
    await screen('connected').waitFor();
    expect(await page.locator('[data-preview]').textContent()).toContain('Video Paused');
    await press('Resume video');
    await expect
      .poll(async () => (await bridgeCalls(page, 'set_paused')).map((c) => c.args))
      .toEqual([{ paused: false }]);
  });

  it('opens Diagnostics from the connection pill, with the fallback until the report', async () => {
    await withBridge({ status: status(3), settings, report: null });
    await screen('connected').waitFor();
    await press('Connection details');
    await screen('diagnostics').waitFor();
    expect(await page.locator('[data-stage="total_ms"] [data-stage-value]').textContent()).toBe('60 ms');
    expect(await page.locator('[data-sinks]').textContent()).toBe(
      'Video Sink: PipeWire Video/SourceAudio Sink: PipeWire Audio/SourceDecoder: Hardware VA-API (Intel/AMD)',
    );
    await press('Low latency');
    expect(await page.getByRole('button', { name: 'Low latency' }).getAttribute('aria-pressed')).toBe('true');
    expect(await trackColour('Mode')).toBe('rgb(241, 241, 239)');
    await screenshot(page, 'diagnostics');
    await press('Back');
    await screen('connected').waitFor();
    await press('Connection details');
    expect(await page.getByRole('button', { name: 'Auto' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('reads the port field on every change of its text', async () => {
    await withBridge({ status: status(0), settings });
    const sent = async () =>
      (await bridgeCalls(page, 'update_settings')).map(
        (c) => (c.args.settings as { signaling_port: number }).signaling_port,
      );
    await goToSettings();
    await press('Advanced');
    const field = page.getByLabel('WHIP Signaling Port');
    const cases: [string, number][] = [
      ['', 8443],
      ['0', 8443],
      ['8445', 8445],
      ['-1', -1],
    ];
    for (const [text, port] of cases) {
      const before = (await sent()).length;
      await field.fill(text);
      await expect.poll(async () => (await sent()).slice(before)).toEqual([port]);
    }
    // Typed key by key: the letter after the digits leaves the number read.
    await field.fill('');
    const before = (await sent()).length;
    await field.pressSequentially('8444a');
    await expect.poll(async () => (await sent()).slice(before).at(-1)).toBe(8444);
    expect((await bridgeCalls(page, 'update_settings')).at(-1)!.args.settings).toEqual({
      ...settings,
      signaling_port: 8444,
    });
  });

  it("encodes the link with the offer's code when the offer carries no QR payload", async () => {
    await withBridge({ status: status(0), settings });
    await press('Get started');
    await screen('pairing').waitFor();
    expect(await page.locator('[data-pairing-code]').textContent()).toBe('AB1 2CD');
    await page.locator('[data-qr-box] svg').waitFor();
    expect(await decodeQr(page.locator('[data-qr-box]'))).toBe('kavri://pair?code=AB12CD');
  });

  it("shows an offer's SVG markup as the QR image and runs none of its event handlers", async () => {
    const link = 'kavri://pair?ip=127.0.0.1&port=8443&code=SVG001';
    const svg = await encodeQrSvg(link);
    const markup = svg.replace('</svg>', '<image href="data:," onerror="window.__markupRan = true"/></svg>');
    await withBridge({
      status: status(0),
      settings,
      offer: {
        pairing_token: 'markup',
        qr_payload: markup,
        six_digit_code: 'SVG 001',
        expires_at_unix_sec: Math.floor(Date.now() / 1000) + 600,
        nearby_devices: [],
      },
    });
    await press('Get started');
    await page.locator('[data-qr-box] svg image').waitFor({ state: 'attached' });
    expect(await decodeQr(page.locator('[data-qr-box]'))).toBe(link);
    await expect.poll(() => consoleErrors.filter((e) => e.includes('Content Security Policy')).length).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __markupRan?: boolean }).__markupRan)).toBeUndefined();
    // The refusal was expected here; the check after each test is for the page's own screens.
    consoleErrors.length = 0;
  });

  async function goToSettings() {
    await press('Get started');
    await press('Settings');
    await screen('settings').waitFor();
  }

  it('"4K" sends the whole settings object; 1440 shows no resolution selected', async () => {
    await withBridge({ status: status(0), settings: { ...settings, preferred_height: 1440, preferred_width: 2560 } });
    await goToSettings();
    await press('Video');
    for (const label of ['720p', '1080p', '4K']) {
      expect(await page.getByRole('button', { name: label }).evaluate((b) => getComputedStyle(b).backgroundColor)).toBe(
        'rgba(0, 0, 0, 0)',
      );
    }
    await press('4K');
    await expect
      .poll(async () => (await bridgeCalls(page, 'update_settings')).map((c) => c.args))
      .toEqual([{ settings: { ...settings, preferred_width: 3840, preferred_height: 2160 } }]);
    await expect
      .poll(() => page.getByRole('button', { name: '4K' }).evaluate((b) => getComputedStyle(b).backgroundColor))
      .toBe('rgb(255, 255, 255)');
  });

  it('a "studio" quality selects nothing and reads the standard hint', async () => {
    await withBridge({ status: status(0, { audio: { ...status(0).audio!, quality: 'studio' } }), settings });
    await goToSettings();
    for (const label of ['Voice', 'Balanced', 'Music']) {
      expect(await page.getByRole('button', { name: label }).getAttribute('aria-pressed')).toBe('false');
    }
    expect(await page.locator('[data-quality-hint]').textContent()).toBe('64 kbps · standard');
    await page.getByRole('switch', { name: 'Noise suppression' }).click();
    await expect
      .poll(async () => (await bridgeCalls(page, 'set_audio')).map((c) => c.args))
      .toEqual([{ channels: 1, quality: 'studio', noiseSuppression: false, echoCancellation: false }]);
  });

  it('describes the phones and shows both pills on a connected browser-mode phone', async () => {
    const phones = [
      device('a', { device_name: 'Pixel', platform: 'android', connection_type: '5 GHz Wi-Fi', paired_at: 'Mar 3' }),
      device('b', { device_name: 'Old phone', platform: 'Android', connection_type: 'USB', paired_at: 'Jan 9' }),
      device('c', {
        device_name: 'Laptop browser',
        is_browser_mode: true,
        last_seen: 'Just now',
        connection_type: 'Wi-Fi',
        paired_at: 'Today',
      }),
    ];
    await withBridge({ status: status(3, { connected_device: phones[2] }), settings, devices: phones });
    await screen('connected').waitFor();
    await press('Settings');
    await press('Devices');
    await screen('devices').waitFor();
    expect(await page.locator('[data-description]').allTextContents()).toEqual([
      'Android · 5 GHz Wi-Fi · Mar 3',
      'iOS · USB · Jan 9',
      'Just now · lower quality, no app needed · Wi-Fi · Today',
    ]);
    const pills = await page
      .locator('[data-device="c"]')
      .evaluate((row) =>
        [...row.querySelectorAll('span')]
          .map((s) => s.textContent)
          .filter((t) => t === 'Connected' || t === 'Browser mode'),
      );
    expect(pills).toEqual(['Connected', 'Browser mode']);
    await screenshot(page, 'devices');
    await page.locator('[data-device="b"]').getByRole('switch').click();
    await page.locator('[data-device="a"]').getByRole('button', { name: 'Forget' }).click();
    await expect
      .poll(async () =>
        (await bridgeCalls(page)).filter((c) => c.command === 'update_device' || c.command === 'forget_device'),
      )
      .toEqual([
        { command: 'update_device', args: { deviceId: 'b', autoConnect: false } },
        { command: 'forget_device', args: { deviceId: 'a' } },
      ]);
  });
});
