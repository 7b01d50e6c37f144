// The bridge module: loaded on the first host call when the page runs inside
// the desktop program, kept out of the main script so that a plain browser
// never fetches it.
import type { CommandArgs, HostBridge } from './types';

declare global {
  interface Window {
    __KAVRI_HOST__?: HostBridge;
  }
}

// Hands one command to the window's bridge: the name, the argument object
// (an empty one when none is given) and nothing else. Settles as the bridge's
// promise does: its JSON result, or its error text as the rejection.
export function invoke(command: string, args: CommandArgs = {}): Promise<unknown> {
  const bridge = window.__KAVRI_HOST__;
  if (!bridge) return Promise.reject('The host bridge is not available');
  return bridge.invoke(command, args);
}
