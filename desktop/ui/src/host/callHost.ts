// The one way a request reaches the host: the window's script bridge when the
// page runs inside the desktop program, else the canned preview model.
import { previewHost } from './previewHost';
import type { CommandArgs, HostBridge } from './types';

// Decided once, when the script loads: the bridge is injected before any of
// the page's scripts run, so a later appearance is not expected.
const bridgePresent =
  typeof window !== 'undefined' && (window as unknown as { __KAVRI_HOST__?: HostBridge }).__KAVRI_HOST__ != null;

let bridgeModule: Promise<typeof import('./core')> | null = null;

// Sends one command and gives the promise of its JSON result; rejects with the
// host's error text. A failed load of the bridge module rejects this call and
// the next call tries the load again.
export function callHost<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  if (!bridgePresent) return previewHost(command, args) as Promise<T>;
  if (!bridgeModule) {
    bridgeModule = import('./core');
    bridgeModule.catch(() => {
      bridgeModule = null;
    });
  }
  return bridgeModule.then((core) => core.invoke(command, args)) as Promise<T>;
}
