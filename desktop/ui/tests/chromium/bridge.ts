// A scripted script bridge for the Chromium tests, installed before the
// page's own scripts run. It records each call in window.__bridgeCalls and
// answers from the given model, as the desktop program's bridge would.
import type { Page } from 'playwright-core';
import type { DaemonSettings, DeviceInfo, DiagnosticsReport, PairingInfo, UiStatus } from '../../src/host/types';

export interface BridgeModel {
  status: UiStatus;
  devices?: DeviceInfo[];
  settings: DaemonSettings;
  offer?: PairingInfo;
  report?: DiagnosticsReport | null;
}

export interface BridgeCall {
  command: string;
  args: Record<string, unknown>;
}

export async function installBridge(page: Page, model: BridgeModel): Promise<void> {
  await page.addInitScript((m: BridgeModel) => {
    const calls: BridgeCall[] = [];
    (window as unknown as { __bridgeCalls: BridgeCall[] }).__bridgeCalls = calls;
    const ok = { success: true, message: 'ok' };
    const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_status: () => m.status,
      list_paired_devices: () => m.devices ?? [],
      get_settings: () => m.settings,
      update_settings: (args) => {
        m.settings = args.settings as DaemonSettings;
        return ok;
      },
      start_pairing: () =>
        m.offer ?? {
          pairing_token: 't',
          qr_payload: '',
          six_digit_code: 'AB1 2CD',
          expires_at_unix_sec: 0,
          nearby_devices: [],
        },
      get_diagnostics: () => m.report ?? null,
    };
    const bridge = {
      invoke(command: string, args: Record<string, unknown>) {
        calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
        const answer = answers[command];
        return Promise.resolve(answer ? answer(args) : ok);
      },
    };
    (window as unknown as { __KAVRI_HOST__: unknown }).__KAVRI_HOST__ = Object.freeze(bridge);
  }, model);
}

export function bridgeCalls(page: Page, command?: string): Promise<BridgeCall[]> {
  return page.evaluate(
    (c) => (window as unknown as { __bridgeCalls: BridgeCall[] }).__bridgeCalls.filter((x) => !c || x.command === c),
    command,
  );
}
