// A canned host for the page outside the desktop program: it keeps a status,
// a device list and the settings for the life of the page and answers the
// same commands, with the same argument keys, as the real host.
import { demoAudio, demoCamera, demoSettings, demoStages, demoSystem } from '../demoValues';
import { encodeQrSvg } from '../qr';
import type {
  CommandArgs,
  CommandResponse,
  DaemonSettings,
  DeviceInfo,
  DiagnosticsReport,
  MetricPoint,
  PairingInfo,
  UiStatus,
} from './types';

export const PREVIEW_PAIRING_CODE = '9QD W3M';
export const PREVIEW_PAIRING_TOKEN = 'tkn-demo-link';

export interface PreviewEnvironment {
  // The page's own host name ("" when it has none).
  hostname(): string;
  // The current time in milliseconds since the epoch.
  now(): number;
}

export interface PreviewModel {
  status: UiStatus;
  devices: DeviceInfo[];
  settings: DaemonSettings;
}

export type PreviewHost = ((command: string, args?: CommandArgs) => Promise<unknown>) & {
  readonly model: PreviewModel;
};

function initialModel(): PreviewModel {
  return {
    status: {
      state: 0,
      connected_device: null,
      telemetry: {
        latency_ms: 0,
        bitrate_mbps: 0,
        packet_loss_pct: 0,
        phone_battery_pct: 100,
        thermal_state: 'Cool',
        frames_received: 0,
        frames_dropped: 0,
        audio_db_left: -60,
        audio_db_right: -60,
        fps_current: 0,
      },
      camera: { ...demoCamera },
      audio: { ...demoAudio },
      is_paused: false,
      session_id: '',
      message: 'Disconnected',
    },
    devices: [],
    settings: { ...demoSettings },
  };
}

const ok = (message: string): CommandResponse => ({ success: true, message });

// The host's camera argument keys and the status fields they set.
const cameraFields = {
  facing: 'facing',
  lens: 'lens',
  torch: 'torch',
  autoExposure: 'auto_exposure',
  noiseReduction: 'noise_reduction',
  lowLightBoost: 'low_light_boost',
  portraitCrop: 'portrait_crop',
} as const;

async function pairingOffer(env: PreviewEnvironment): Promise<PairingInfo> {
  const code = PREVIEW_PAIRING_CODE;
  const link = `kavri://pair?ip=${env.hostname() || '127.0.0.1'}&port=8443&code=${code.replace(/ /g, '')}`;
  let payload: string;
  try {
    payload = await encodeQrSvg(link);
  } catch {
    payload = link;
  }
  return {
    pairing_token: PREVIEW_PAIRING_TOKEN,
    qr_payload: payload,
    six_digit_code: code,
    expires_at_unix_sec: Math.floor(env.now() / 1000) + 120,
    nearby_devices: [],
  };
}

function diagnosticsReport(env: PreviewEnvironment): DiagnosticsReport {
  const t = Math.floor(env.now() / 1000);
  const series = (value: (i: number) => number): MetricPoint[] =>
    Array.from({ length: 30 }, (_, i) => ({ timestamp_sec: t - (30 - i) * 2, value: value(i) }));
  return {
    health_status: 'Healthy',
    mode: 'Auto',
    latency_history: series((i) => 40 + (i % 5)),
    bitrate_history: series((i) => 6.2 - (i % 3) * 0.1),
    loss_history: series(() => 0.1),
    stages: { ...demoStages },
    system: { ...demoSystem },
  };
}

export function createPreviewHost(env: PreviewEnvironment): PreviewHost {
  const model = initialModel();

  async function answer(command: string, args: CommandArgs): Promise<unknown> {
    const { status } = model;
    switch (command) {
      case 'get_status':
        return status;
      case 'start_pairing':
        status.state = 1;
        return pairingOffer(env);
      case 'cancel_pairing':
        status.state = 0;
        return ok('Cancelled');
      case 'set_camera': {
        const camera = status.camera as unknown as Record<string, unknown> | null;
        if (camera) {
          for (const [key, field] of Object.entries(cameraFields)) {
            if (args[key] !== undefined) camera[field] = args[key];
          }
        }
        return ok('Camera updated');
      }
      case 'set_audio':
        if (status.audio) {
          status.audio.channels = args.channels as number;
          status.audio.quality = args.quality as string;
          if (args.noiseSuppression !== undefined) status.audio.noise_suppression = args.noiseSuppression as boolean;
          if (args.echoCancellation !== undefined) status.audio.echo_cancellation = args.echoCancellation as boolean;
        }
        return ok('Audio updated');
      case 'set_paused':
        status.is_paused = args.paused as boolean;
        return ok('Paused');
      case 'disconnect_session':
        status.state = 0;
        status.connected_device = null;
        return ok('Disconnected');
      case 'list_paired_devices':
        return model.devices;
      case 'forget_device':
        model.devices = model.devices.filter((d) => d.device_id !== args.deviceId);
        return ok('Device forgotten');
      case 'update_device': {
        const device = model.devices.find((d) => d.device_id === args.deviceId);
        if (device && args.autoConnect !== undefined) device.auto_connect = args.autoConnect as boolean;
        return ok('Device updated');
      }
      case 'get_diagnostics':
        return diagnosticsReport(env);
      case 'get_settings':
        return model.settings;
      case 'update_settings':
        model.settings = args.settings as DaemonSettings;
        return ok('Settings saved');
      default:
        throw `Unknown command: ${command}`;
    }
  }

  const host = (command: string, args: CommandArgs = {}) => answer(command, args);
  return Object.assign(host, { model });
}

export const previewHost: PreviewHost = createPreviewHost({
  hostname: () => (typeof location === 'undefined' ? '' : location.hostname),
  now: () => Date.now(),
});
