// The thirteen host calls with the argument keys the host reads.
import { callHost } from './callHost';
import type {
  CameraChange,
  CommandResponse,
  DaemonSettings,
  DeviceInfo,
  DiagnosticsReport,
  PairingInfo,
  UiStatus,
} from './types';

export const hostApi = {
  getStatus: () => callHost<UiStatus>('get_status'),
  startPairing: () => callHost<PairingInfo>('start_pairing'),
  cancelPairing: () => callHost<CommandResponse>('cancel_pairing'),
  setCamera: (change: CameraChange) => callHost<CommandResponse>('set_camera', { ...change }),
  setAudio: (channels: number, quality: string, noiseSuppression?: boolean, echoCancellation?: boolean) => {
    const args: Record<string, unknown> = { channels, quality };
    if (noiseSuppression !== undefined) args.noiseSuppression = noiseSuppression;
    if (echoCancellation !== undefined) args.echoCancellation = echoCancellation;
    return callHost<CommandResponse>('set_audio', args);
  },
  setPaused: (paused: boolean) => callHost<CommandResponse>('set_paused', { paused }),
  disconnectSession: () => callHost<CommandResponse>('disconnect_session'),
  listPairedDevices: () => callHost<DeviceInfo[]>('list_paired_devices'),
  forgetDevice: (deviceId: string) => callHost<CommandResponse>('forget_device', { deviceId }),
  updateDevice: (deviceId: string, autoConnect: boolean) =>
    callHost<CommandResponse>('update_device', { deviceId, autoConnect }),
  getDiagnostics: () => callHost<DiagnosticsReport>('get_diagnostics'),
  getSettings: () => callHost<DaemonSettings>('get_settings'),
  updateSettings: (settings: DaemonSettings) => callHost<CommandResponse>('update_settings', { settings }),
};

export type HostApi = typeof hostApi;
