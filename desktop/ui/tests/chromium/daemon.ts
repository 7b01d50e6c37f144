// The real kavri-daemon for the Chromium tests, on free loopback ports with a
// home directory of its own. The tests run inside a private network namespace
// (page_tests.cmake), so its announcement and media ports stay inside it.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, vi } from 'vitest';
import { required } from './support';

export function freePort(): Promise<number> {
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

export interface Daemon {
  whipPort: number;
  grpcPort: number;
  // Everything it has written so far, both streams.
  log(): string;
  // SIGTERM, then waits for it to end; removes its home directory.
  stop(): Promise<void>;
}

// Starts $KAVRI_DAEMON and resolves once its control port accepts.
export async function startDaemon(extraArgs: string[] = []): Promise<Daemon> {
  const whipPort = await freePort();
  const grpcPort = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'kavri-page-home-'));
  const child: ChildProcess = spawn(
    required('KAVRI_DAEMON'),
    ['--whip-port', String(whipPort), '--grpc-port', String(grpcPort), ...extraArgs],
    { env: { ...process.env, HOME: home, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let log = '';
  child.stdout!.on('data', (d) => (log += d));
  child.stderr!.on('data', (d) => (log += d));
  const daemon: Daemon = {
    whipPort,
    grpcPort,
    log: () => log,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((done) => child.once('exit', done));
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await vi.waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`the daemon ended: ${log}`);
        expect(await accepts(grpcPort)).toBe(true);
      },
      { timeout: 30_000, interval: 100 },
    );
  } catch (error) {
    await daemon.stop();
    throw error;
  }
  return daemon;
}
