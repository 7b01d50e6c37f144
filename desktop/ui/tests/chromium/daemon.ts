// The real kavri-daemon for the Chromium tests, on free loopback ports with a
// home directory of its own, and a phone simulated by datagrams to the fixed
// media ports. The tests run inside a private network namespace
// (page_tests.cmake), so its announcement and media ports stay inside it.
import { spawn, type ChildProcess } from 'node:child_process';
import { createSocket } from 'node:dgram';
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

// Datagrams at a phone's pace to the daemon's fixed ingest ports until
// stopped: a video unit 30 times and an audio packet 50 times a second, each
// tick scheduled from the start so that late timers do not slow the pace.
export function streamLikeAPhone(): { stop: () => void } {
  const socket = createSocket('udp4');
  const unit = Buffer.alloc(1200, 0x41);
  const audio = Buffer.alloc(160, 0);
  const start = performance.now();
  let tick = 0;
  let timer: NodeJS.Timeout | undefined;
  const next = () => {
    while (performance.now() >= start + tick * 10) {
      if (tick % 2 === 0) socket.send(audio, 8444, '127.0.0.1');
      if (tick === 0 || Math.floor((tick * 3) / 10) !== Math.floor(((tick - 1) * 3) / 10)) {
        socket.send(unit, 8445, '127.0.0.1');
      }
      tick++;
    }
    timer = setTimeout(next, Math.max(0, start + tick * 10 - performance.now()));
  };
  next();
  return {
    stop: () => {
      clearTimeout(timer);
      socket.close();
    },
  };
}
