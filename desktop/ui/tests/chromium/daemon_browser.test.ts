// The daemon's own browser page (GET /browser) in Chromium with fake media
// devices, against the real daemon on free loopback ports. The test process
// runs inside a private network namespace (page_tests.cmake), so the daemon's
// announcement and fixed media ports stay inside it.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, it, vi } from 'vitest';
import { launchChromium, required, screenshot } from './support';

const run = promisify(execFile);

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

// Whether something accepts connections on the port.
function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

let daemon: ChildProcess | undefined;
let daemonLog = '';
let home: string;
let browser: Browser;
let whipPort: number;
let grpcPort: number;

const kavrictl = (...args: string[]) =>
  run(required('KAVRICTL'), ['-s', `http://127.0.0.1:${grpcPort}`, ...args], { timeout: 20_000 });

beforeAll(async () => {
  whipPort = await freePort();
  grpcPort = await freePort();
  home = mkdtempSync(join(tmpdir(), 'kavri-page-home-'));
  daemon = spawn(
    required('KAVRI_DAEMON'),
    ['--whip-port', String(whipPort), '--grpc-port', String(grpcPort), '--bind-ip', '127.0.0.1'],
    { env: { ...process.env, HOME: home, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  daemon.stdout!.on('data', (d) => (daemonLog += d));
  daemon.stderr!.on('data', (d) => (daemonLog += d));
  // Ready once the control port accepts. Only then is kavrictl used: one
  // that finds no daemon starts one of its own.
  await vi.waitFor(
    async () => {
      if (daemon!.exitCode !== null) throw new Error(`the daemon ended: ${daemonLog}`);
      expect(await accepts(grpcPort)).toBe(true);
    },
    { timeout: 30_000, interval: 100 },
  );
  expect((await kavrictl('status')).stdout).toContain('Connection State: StateDisconnected');
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  if (daemon && daemon.exitCode === null) {
    daemon.kill('SIGTERM');
    await new Promise((done) => daemon!.once('exit', done));
  }
  rmSync(home, { recursive: true, force: true });
});

it('"Start Streaming" opens a session: 201 for the offer and state 3 over the control service', async () => {
  const page = await browser.newPage({ viewport: { width: 1040, height: 720 } });
  const alerts: string[] = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    void dialog.dismiss();
  });
  await page.goto(`http://127.0.0.1:${whipPort}/browser`);
  await page.getByRole('button', { name: 'Start Streaming' }).waitFor();
  await screenshot(page, 'daemon-browser-page');

  const offer = page.waitForResponse((r) => r.url().endsWith('/whip/session') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Start Streaming' }).click();
  const response = await offer;
  expect(response.status(), daemonLog).toBe(201);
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
