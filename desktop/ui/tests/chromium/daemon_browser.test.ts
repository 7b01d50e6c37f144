// The daemon's own browser page (GET /browser) in Chromium with fake media
// devices, against the real daemon on free loopback ports. The test process
// runs inside a private network namespace (page_tests.cmake), so the daemon's
// announcement and fixed media ports stay inside it.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { startDaemon, type Daemon } from './daemon';
import { launchChromium, required, screenshot } from './support';

const run = promisify(execFile);

let daemon: Daemon | undefined;
let browser: Browser;

const kavrictl = (...args: string[]) =>
  run(required('KAVRICTL'), ['-s', `http://127.0.0.1:${daemon!.grpcPort}`, ...args], { timeout: 20_000 });

beforeAll(async () => {
  // Only once it answers is kavrictl used: one that finds no daemon starts
  // one of its own.
  daemon = await startDaemon(['--bind-ip', '127.0.0.1']);
  expect((await kavrictl('status')).stdout).toContain('Connection State: StateDisconnected');
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await daemon?.stop();
});

it('"Start Streaming" opens a session: 201 for the offer and state 3 over the control service', async () => {
  const page = await browser.newPage({ viewport: { width: 1040, height: 720 } });
  const alerts: string[] = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    void dialog.dismiss();
  });
  await page.goto(`http://127.0.0.1:${daemon!.whipPort}/browser`);
  await page.getByRole('button', { name: 'Start Streaming' }).waitFor();
  await screenshot(page, 'daemon-browser-page');

  const offer = page.waitForResponse((r) => r.url().endsWith('/whip/session') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Start Streaming' }).click();
  const response = await offer;
  expect(response.status(), daemon!.log()).toBe(201);
  expect(response.headers()['location']).toMatch(/^\/whip\/session\/[0-9a-f-]{36}$/);

  // The session is live until its heartbeat falls silent; the state is read
  // while it is.
  await expect
    .poll(
      () =>
        kavrictl('status').then(
          (r) => r.stdout,
          () => '',
        ),
      { timeout: 20_000, interval: 100 },
    )
    .toContain('Connection State: StateConnected');
  await screenshot(page, 'daemon-browser-page-started');
  await page.close();
});
