// The phone's camera and microphone as a browser sees them: the real daemon
// publishing into a real PipeWire server, a phone streaming at its pace, and
// Debian's Chromium finding the camera through the desktop's camera portal.
// Run by page_tests.cmake inside a private network namespace, under
// scripts/with-pipewire and scripts/with-camera-portal (which skip the test
// where the servers cannot run).
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, it, vi } from 'vitest';
import { startDaemon, streamLikeAPhone, type Daemon } from './daemon';
import { launchChromium, screenshot, serveDirectory } from './support';

const run = promisify(execFile);

// What the page measures of the camera.
interface CameraSeen {
  devices: { kind: string; label: string }[];
  error?: string;
  label?: string;
  width?: number;
  height?: number;
  // Per frame shown by the video element (requestVideoFrameCallback): when,
  // in ms of the page's clock.
  frameTimes?: number[];
  // Frames the track received from the camera over the same span.
  trackFrames?: number;
  // The largest colour value in a small copy of the last frame.
  brightest?: number;
}

const kFrames = 150;

let daemon: Daemon | undefined;
let phone: { stop: () => void } | undefined;
let site: { url: string; close: () => Promise<void> } | undefined;
let siteDir: string | undefined;
let browser: Browser | undefined;

// Whether the PipeWire server lists a node of this name.
async function pipewireHasNode(name: string): Promise<boolean> {
  const { stdout } = await run('pw-dump', [], { maxBuffer: 64 << 20, timeout: 10_000 });
  const objects = JSON.parse(stdout) as { type: string; info?: { props?: Record<string, unknown> } }[];
  return objects.some((o) => o.type === 'PipeWire:Interface:Node' && o.info?.props?.['node.name'] === name);
}

beforeAll(async () => {
  const runtime = process.env.XDG_RUNTIME_DIR;
  if (!runtime || !existsSync(join(runtime, 'pipewire-0')) || !process.env.DISPLAY) {
    throw new Error('run this test under scripts/with-pipewire scripts/with-camera-portal');
  }
  daemon = await startDaemon();
  phone = streamLikeAPhone();
  await vi.waitFor(async () => expect(await pipewireHasNode('phone_camera'), daemon!.log()).toBe(true), {
    timeout: 20_000,
    interval: 200,
  });
  // A secure page: the browser offers media devices only to those.
  siteDir = mkdtempSync(join(tmpdir(), 'kavri-camera-page-'));
  writeFileSync(join(siteDir, 'index.html'), '<!doctype html><title>Camera</title><video muted playsinline></video>');
  site = await serveDirectory(siteDir);
  browser = await launchChromium({ systemDevices: true });
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  if (siteDir) rmSync(siteDir, { recursive: true, force: true });
  phone?.stop();
  await daemon?.stop();
});

it("lists the phone's camera and microphone, and the camera gives the phone's 1080p black frames at its pace", async () => {
  const page = await browser!.newPage();
  await page.goto(site!.url);
  const seen: CameraSeen = await page.evaluate(async (frames) => {
    const described = (devices: MediaDeviceInfo[]) => devices.map((d) => ({ kind: d.kind, label: d.label }));
    // Chromium asks the portal for the cameras and lists PipeWire's nodes
    // after the page has started: on a busy machine its first lists have no
    // cameras yet.
    const isPhoneCamera = (d: MediaDeviceInfo) => d.kind === 'videoinput' && d.label === 'Phone_Camera';
    let listed = await navigator.mediaDevices.enumerateDevices();
    for (const until = performance.now() + 15_000; !listed.some(isPhoneCamera) && performance.now() < until; ) {
      await new Promise((wait) => setTimeout(wait, 200));
      listed = await navigator.mediaDevices.enumerateDevices();
    }
    const result: CameraSeen = { devices: described(listed) };
    const camera = listed.find(isPhoneCamera);
    if (!camera) return result;
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ video: { deviceId: { exact: camera.deviceId } } });
    } catch (error) {
      return { ...result, error: String(error) };
    }
    const track = stream.getVideoTracks()[0];
    const settings = track.getSettings();
    Object.assign(result, { label: track.label, width: settings.width, height: settings.height });

    // Counts frames as the page shows them, with a time limit so that a
    // stalled camera reports what did arrive.
    const video = document.querySelector('video')!;
    video.srcObject = stream;
    await video.play();
    // Chromium's count of the frames the track was given (not in the DOM
    // typings of this TypeScript).
    const given = () => (track as unknown as { stats: { totalFrames: number } }).stats.totalFrames;
    const times: number[] = [];
    let givenAtFirst = 0;
    await new Promise<void>((done) => {
      const limit = setTimeout(done, 30_000);
      const onFrame = (now: number) => {
        if (times.length === 0) givenAtFirst = given();
        times.push(now);
        if (times.length < frames) video.requestVideoFrameCallback(onFrame);
        else {
          clearTimeout(limit);
          done();
        }
      };
      video.requestVideoFrameCallback(onFrame);
    });
    result.frameTimes = times;
    result.trackFrames = given() - givenAtFirst;

    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 36;
    const context = canvas.getContext('2d')!;
    context.drawImage(video, 0, 0, canvas.width, canvas.height);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let brightest = 0;
    for (let i = 0; i < pixels.length; i += 4) brightest = Math.max(brightest, pixels[i], pixels[i + 1], pixels[i + 2]);
    result.brightest = brightest;
    // Opening the camera granted the page device labels; list again.
    result.devices = described(await navigator.mediaDevices.enumerateDevices());
    track.stop();
    return result;
  }, kFrames);
  await screenshot(page, 'daemon-camera');
  await page.close();

  const labels = (kind: string) => seen.devices.filter((d) => d.kind === kind).map((d) => d.label);
  expect(labels('audioinput'), JSON.stringify(seen.devices)).toContain('Phone_Mic');
  expect(labels('videoinput'), JSON.stringify(seen.devices)).toContain('Phone_Camera');
  expect(seen.error).toBeUndefined();
  expect(seen.label).toBe('Phone_Camera');
  expect([seen.width, seen.height]).toEqual([1920, 1080]);

  const times = seen.frameTimes!;
  expect(times.length, daemon!.log().slice(-4000)).toBe(kFrames);
  const seconds = (times[times.length - 1] - times[0]) / 1000;
  const shownRate = (times.length - 1) / seconds;
  const givenRate = seen.trackFrames! / seconds;
  console.log(
    `Phone_Camera in Chromium: ${seen.width}x${seen.height}; ${times.length} frames shown in ${seconds.toFixed(2)} s ` +
      `(${shownRate.toFixed(1)} a second), ${seen.trackFrames} given to the track (${givenRate.toFixed(1)} a second); ` +
      `brightest value ${seen.brightest}; microphones: ${labels('audioinput').join(', ')}`,
  );
  // The phone sends 30 units a second. Frames lost on the way to the track
  // show as a lower rate over the whole run; the page may show fewer than
  // the track gets when the machine is busy.
  expect(givenRate).toBeGreaterThanOrEqual(26);
  expect(shownRate).toBeGreaterThanOrEqual(20);
  // The phone's frames are black: luma 16 and chroma 128, drawn as RGB 0.
  expect(seen.brightest).toBeLessThanOrEqual(16);
});
