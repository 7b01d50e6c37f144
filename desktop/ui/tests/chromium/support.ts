// What the Chromium tests share: a static server for the built page on
// 127.0.0.1, Debian's Chromium with fake media devices or the machine's own,
// screenshots under the build tree and QR read-back with zbarimg.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { promisify } from 'node:util';
import { chromium, type Browser, type Locator, type Page } from 'playwright-core';

const run = promisify(execFile);

export function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration sets it)`);
  return value;
}

export const shotsDir = () => {
  const dir = required('KAVRI_PAGE_SHOTS');
  mkdirSync(dir, { recursive: true });
  return dir;
};

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

// Serves a directory the way the desktop window does: a path that names no
// file gets "/index.html".
export async function serveDirectory(root: string): Promise<{ url: string; close: () => Promise<void> }> {
  const base = resolve(root);
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    let file = normalize(join(base, path));
    if (!file.startsWith(base) || !isFile(file)) file = join(base, 'index.html');
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

function isFile(path: string): boolean {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

// Chromium with fake media devices, headless; or, with `systemDevices`, with
// the machine's own: microphones from the sound server, cameras from PipeWire
// through the desktop's camera portal (the only way Chromium sees them), in a
// window on $DISPLAY. Chromium's own permission prompt is answered yes.
export function launchChromium(options: { systemDevices?: boolean } = {}): Promise<Browser> {
  const system = options.systemDevices === true;
  return chromium.launch({
    executablePath: process.env.KAVRI_CHROMIUM ?? '/usr/bin/chromium',
    headless: !system,
    args: [
      ...(system ? [] : ['--headless']),
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      system ? '--enable-features=WebRtcPipeWireCamera' : '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
    ],
  });
}

// Waits two animation frames so that a screenshot shows what was last drawn.
export async function painted(page: Page): Promise<void> {
  await page.evaluate(
    () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
  );
}

export async function screenshot(page: Page, name: string): Promise<void> {
  await painted(page);
  await page.screenshot({ path: join(shotsDir(), `${name}.png`) });
}

// The text that zbarimg reads from the element's picture.
export async function decodeQr(element: Locator): Promise<string> {
  const dir = mkdtempSync(join(tmpdir(), 'kavri-qr-'));
  const file = join(dir, 'qr.png');
  await element.screenshot({ path: file });
  const { stdout } = await run('zbarimg', ['--quiet', '--raw', file]);
  return stdout.trim();
}
