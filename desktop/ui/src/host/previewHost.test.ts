// The canned host that answers outside the desktop program.
import { describe, expect, it } from 'vitest';
import { encodeQrSvg } from '../qr';
import { createPreviewHost } from './previewHost';
import type { DiagnosticsReport, PairingInfo, UiStatus } from './types';

const NOW_MS = 1_765_000_123_456;
const T = 1_765_000_123;

const makeHost = (hostname = 'desk.local') => createPreviewHost({ hostname: () => hostname, now: () => NOW_MS });

describe('previewHost', () => {
  it('answers get_status with its own status object, the same one every time', async () => {
    const host = makeHost();
    const first = (await host('get_status')) as UiStatus;
    expect(first).toBe(await host('get_status'));
    expect(first).toMatchObject({
      state: 0,
      connected_device: null,
      is_paused: false,
      session_id: '',
      message: 'Disconnected',
    });
    expect(first.telemetry).toMatchObject({
      phone_battery_pct: 100,
      thermal_state: 'Cool',
      audio_db_left: -60,
      audio_db_right: -60,
    });
    expect(first.camera).toMatchObject({ facing: 'rear', lens: '1x', width: 1920, height: 1080, target_fps: 30 });
    expect(first.audio).toMatchObject({ channels: 1, quality: 'balanced', sample_rate: 48000, bitrate_bps: 64000 });
  });

  it.each([
    ['cancel_pairing', {}, 'Cancelled'],
    ['set_camera', { lens: '2x' }, 'Camera updated'],
    ['set_audio', { channels: 2, quality: 'music' }, 'Audio updated'],
    ['set_paused', { paused: true }, 'Paused'],
    ['disconnect_session', {}, 'Disconnected'],
    ['forget_device', { deviceId: 'x' }, 'Device forgotten'],
    ['update_device', { deviceId: 'x', autoConnect: false }, 'Device updated'],
    ['update_settings', { settings: {} }, 'Settings saved'],
  ])('answers %s with success and "%s"', async (command, args, message) => {
    expect(await makeHost()(command, args)).toEqual({ success: true, message });
  });

  it('applies the host argument keys to its model', async () => {
    const host = makeHost();
    const status = host.model.status;
    await host('set_camera', {
      facing: 'front',
      autoExposure: false,
      noiseReduction: false,
      lowLightBoost: true,
      portraitCrop: true,
      torch: true,
    });
    expect(status.camera).toMatchObject({
      facing: 'front',
      lens: '1x',
      auto_exposure: false,
      noise_reduction: false,
      low_light_boost: true,
      portrait_crop: true,
      torch: true,
    });
    await host('set_audio', { channels: 2, quality: 'voice' });
    expect(status.audio).toMatchObject({
      channels: 2,
      quality: 'voice',
      noise_suppression: true,
      echo_cancellation: true,
    });
    await host('set_audio', { channels: 1, quality: 'music', noiseSuppression: false, echoCancellation: false });
    expect(status.audio).toMatchObject({
      channels: 1,
      quality: 'music',
      noise_suppression: false,
      echo_cancellation: false,
    });
    await host('set_paused', { paused: true });
    expect(status.is_paused).toBe(true);
    await host('start_pairing');
    expect(status.state).toBe(1);
    await host('cancel_pairing');
    expect(status.state).toBe(0);

    const settings = { ...((await host('get_settings')) as object), signaling_port: 9000 };
    await host('update_settings', { settings });
    expect(await host('get_settings')).toBe(settings);
  });

  it('forgets every matching device and updates the first', async () => {
    const host = makeHost();
    const d = (id: string) => ({
      device_id: id,
      device_name: id,
      platform: 'ios',
      connection_type: '',
      paired_at: '',
      last_seen: '',
      auto_connect: true,
      is_browser_mode: false,
    });
    host.model.devices.push(d('a'), d('b'), d('a'));
    await host('update_device', { deviceId: 'a', autoConnect: false });
    expect(host.model.devices.map((x) => x.auto_connect)).toEqual([false, true, true]);
    await host('forget_device', { deviceId: 'a' });
    expect(await host('list_paired_devices')).toEqual([d('b')]);
  });

  it('offers pairing with the demonstration code and a QR code of a link without a blank', async () => {
    const offer = (await makeHost()('start_pairing')) as PairingInfo;
    expect(offer).toMatchObject({
      pairing_token: 'tkn-demo-link',
      six_digit_code: '9QD W3M',
      expires_at_unix_sec: T + 120,
      nearby_devices: [],
    });
    expect(offer.qr_payload.startsWith('<svg')).toBe(true);
    expect(offer.qr_payload).toBe(await encodeQrSvg('kavri://pair?ip=desk.local&port=8443&code=9QDW3M'));
  });

  it('names 127.0.0.1 in the link when the page has no host name', async () => {
    const offer = (await makeHost('')('start_pairing')) as PairingInfo;
    expect(offer.qr_payload).toBe(await encodeQrSvg('kavri://pair?ip=127.0.0.1&port=8443&code=9QDW3M'));
  });

  it('reports thirty points two seconds apart and the fixed stages and outputs', async () => {
    const report = (await makeHost()('get_diagnostics')) as DiagnosticsReport;
    expect(report.health_status).toBe('Healthy');
    expect(report.mode).toBe('Auto');
    for (const history of [report.latency_history, report.bitrate_history, report.loss_history]) {
      expect(history.map((p) => p.timestamp_sec)).toEqual(Array.from({ length: 30 }, (_, i) => T - (30 - i) * 2));
    }
    expect(report.latency_history.slice(0, 6).map((p) => p.value)).toEqual([40, 41, 42, 43, 44, 40]);
    expect(report.bitrate_history.slice(0, 4).map((p) => p.value)).toEqual([6.2, 6.2 - 0.1, 6.2 - 0.2, 6.2]);
    expect(new Set(report.loss_history.map((p) => p.value))).toEqual(new Set([0.1]));
    expect(report.stages).toEqual({
      camera_exposure_ms: 15,
      hardware_encode_ms: 8,
      network_transit_ms: 6,
      jitter_buffer_ms: 20,
      hardware_decode_ms: 6,
      sink_output_ms: 5,
      total_ms: 60,
    });
    expect(report.system).toEqual({
      video_sink_type: 'PipeWire Video/Source',
      audio_sink_type: 'PipeWire Audio/Source',
      video_decoder: 'Hardware VA-API (Intel/AMD)',
      audio_decoder: 'Opus 48 kHz (low-latency)',
      uptime_seconds: 3600,
    });
  });

  it('rejects an unknown command with its name', async () => {
    await expect(makeHost()('reboot_phone')).rejects.toBe('Unknown command: reboot_phone');
  });
});
