// The rules the screens turn host values into text and sizes by.
import { describe, expect, it } from 'vitest';
import { meterWidth } from '../controls/labels';
import type { DeviceInfo } from '../host/types';
import { deviceDescription } from './DevicesScreen';
import { stageText } from './DiagnosticsScreen';
import { levelOf } from './liveCapture';
import { qrContent } from './PairingScreen';
import { parsePort, qualityHint } from './SettingsScreen';

describe('port field', () => {
  it.each([
    ['', 8443],
    ['0', 8443],
    ['8445', 8445],
    ['8444a', 8444],
    ['-1', -1],
    ['abc', 8443],
    [' 9000', 9000],
  ])('reads "%s" as %i', (text, port) => expect(parsePort(text)).toBe(port));
});

describe('quality hint', () => {
  it.each([
    ['voice', 1, '32 kbps · clear speech'],
    ['voice', 2, '48 kbps · clear speech in stereo'],
    ['balanced', 1, '64 kbps · standard quality'],
    ['balanced', 2, '96 kbps · natural stereo balance'],
    ['music', 1, '128 kbps · high-fidelity mono'],
    ['music', 2, '192 kbps · full-range stereo acoustic'],
    ['studio', 1, '64 kbps · standard'],
    ['studio', 2, '64 kbps · standard'],
    ['toString', 1, '64 kbps · standard'],
  ])('%s with %i channel(s) reads "%s"', (quality, channels, hint) =>
    expect(qualityHint(quality, channels)).toBe(hint),
  );
});

describe('meter width', () => {
  it.each([
    [-90, 8],
    [-60, 8],
    [-55, 8],
    [-54, 10],
    [-18, 70],
    [-1, 98],
    [0, 100],
    [6, 100],
  ])('%i dB fills %i %%', (level, width) => expect(meterWidth(level)).toBe(width));
});

describe('sound level', () => {
  it.each([
    [0, -60],
    [0.00005, -60],
    [0.001, -60],
    [0.1, -20],
    [0.5, -6],
    [1, 0],
    [2, 0],
  ])('a steady signal of %f reads %i dB', (amplitude, level) => {
    expect(levelOf(new Float32Array(128).fill(amplitude))).toBe(level);
  });
});

describe('phone description', () => {
  const phone = (extra: Partial<DeviceInfo>): DeviceInfo => ({
    device_id: 'p',
    device_name: 'P',
    platform: 'android',
    connection_type: '5 GHz Wi-Fi',
    paired_at: 'Mar 3',
    last_seen: '2 min ago',
    auto_connect: true,
    is_browser_mode: false,
    ...extra,
  });
  it.each([
    [{ platform: 'android' }, 'Android · 5 GHz Wi-Fi · Mar 3'],
    [{ platform: 'Android' }, 'iOS · 5 GHz Wi-Fi · Mar 3'],
    [{ platform: 'ios' }, 'iOS · 5 GHz Wi-Fi · Mar 3'],
    [{ is_browser_mode: true }, '2 min ago · lower quality, no app needed · 5 GHz Wi-Fi · Mar 3'],
  ])('%o reads "%s"', (extra, text) => expect(deviceDescription(phone(extra))).toBe(text));
});

describe('stage figures', () => {
  it.each([
    [6.5, '6.5 ms'],
    [20, '20 ms'],
    [null, '0 ms'],
  ])('%s reads "%s"', (value, text) => expect(stageText(value)).toBe(text));
});

describe('QR content', () => {
  it.each([
    ['<svg a/>', '9QD W3M', { markup: '<svg a/>' }],
    ['  \n<svg b/> ', '9QD W3M', { markup: '<svg b/>' }],
    ['kavri://pair?ip=1.2.3.4', 'AB1 2CD', { text: 'kavri://pair?ip=1.2.3.4' }],
    ['', 'AB1 2CD', { text: 'kavri://pair?code=AB12CD' }],
    [undefined, '9QD W3M', { text: 'kavri://pair?code=9QDW3M' }],
  ])('%j with code %s', (payload, code, content) => expect(qrContent(payload, code)).toEqual(content));
});
