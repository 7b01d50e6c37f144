// The Live screen's capture: the level it measures and the devices it lets go.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { startCapture } from './liveCapture';

class FakeTrack {
  readyState = 'live';
  stop() {
    this.readyState = 'ended';
  }
}

function fakeStream() {
  const tracks = [new FakeTrack(), new FakeTrack()];
  return { tracks, stream: { getTracks: () => tracks } as unknown as MediaStream };
}

const contexts: { closed: boolean }[] = [];

class FakeAudioContext {
  closed = false;
  constructor() {
    contexts.push(this);
  }
  createAnalyser() {
    return {
      fftSize: 2048,
      // The oldest half is loud, the newest half quiet: the level must come
      // from the newest 128 samples.
      getFloatTimeDomainData(out: Float32Array) {
        out.fill(1, 0, out.length - 128);
        out.fill(0.1, out.length - 128);
      },
    };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  close() {
    this.closed = true;
    return Promise.reject(new Error('closing fails too'));
  }
}

function offerMedia(getUserMedia: () => Promise<MediaStream>) {
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
}

afterEach(() => {
  contexts.length = 0;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('startCapture', () => {
  it('attaches the stream, measures the newest 128 samples and releases everything on stop', async () => {
    vi.stubGlobal('AudioContext', FakeAudioContext);
    const { tracks, stream } = fakeStream();
    const getUserMedia = vi.fn(() => Promise.resolve(stream));
    offerMedia(getUserMedia);
    const onStream = vi.fn();
    const levels: number[] = [];
    const stop = startCapture({ onStream, onLevel: (l) => levels.push(l) });
    await vi.waitFor(() => expect(levels.length).toBeGreaterThan(1));
    expect(getUserMedia).toHaveBeenCalledWith({
      video: { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30 } },
      audio: true,
    });
    expect(onStream).toHaveBeenCalledWith(stream);
    expect(new Set(levels)).toEqual(new Set([-20]));

    stop();
    const measured = levels.length;
    await new Promise((done) => setTimeout(done, 100));
    expect(levels.length).toBe(measured);
    expect(contexts[0].closed).toBe(true);
    expect(tracks.map((t) => t.readyState)).toEqual(['ended', 'ended']);
  });

  it('lets the devices go when the grant arrives after the screen was left', async () => {
    const { tracks, stream } = fakeStream();
    let grant!: (s: MediaStream) => void;
    offerMedia(() => new Promise((resolve) => (grant = resolve)));
    const onStream = vi.fn();
    const stop = startCapture({ onStream, onLevel: () => {} });
    stop();
    grant(stream);
    await vi.waitFor(() => expect(tracks.map((t) => t.readyState)).toEqual(['ended', 'ended']));
    expect(onStream).not.toHaveBeenCalled();
  });

  it('logs a refused capture as information and measures nothing', async () => {
    offerMedia(() => Promise.reject(new Error('Permission denied')));
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const onLevel = vi.fn();
    startCapture({ onStream: () => {}, onLevel });
    await vi.waitFor(() =>
      expect(info).toHaveBeenCalledWith('Using system camera pipeline bridge:', new Error('Permission denied')),
    );
    expect(onLevel).not.toHaveBeenCalled();
  });
});
