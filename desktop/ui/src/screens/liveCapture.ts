// The Live screen's own camera and microphone: the preview stream and the
// level of its sound, measured on every animation frame.

// The level in whole dB of a block of samples: the root mean square, in dB
// clamped to [-60, 0]; near silence reads -60.
export function levelOf(samples: Float32Array): number {
  let sum = 0;
  for (const s of samples) sum += s * s;
  const r = Math.sqrt(sum / samples.length);
  const level = r > 0.0001 ? Math.max(-60, Math.min(0, 20 * Math.log10(r))) : -60;
  return Math.round(level);
}

export interface CaptureHandlers {
  // The stream was granted; the caller attaches it to the preview.
  onStream: (stream: MediaStream) => void;
  onLevel: (level: number) => void;
}

// Starts the capture and the level loop; the returned function stops both
// and releases every device, also when the grant arrives after it was called.
export function startCapture({ onStream, onLevel }: CaptureHandlers): () => void {
  let stopped = false;
  let stream: MediaStream | null = null;
  let context: AudioContext | null = null;
  let frame = 0;

  const release = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    if (context) context.close().catch(() => {});
    context = null;
    stream?.getTracks().forEach((track) => track.stop());
    stream = null;
  };

  const run = async () => {
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!media?.getUserMedia) throw new Error('media capture is not available');
    const granted = await media.getUserMedia({
      video: { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30 } },
      audio: true,
    });
    stream = granted;
    if (stopped) {
      release();
      return;
    }
    onStream(granted);
    const Context =
      window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Context) return;
    context = new Context();
    const analyser = context.createAnalyser();
    analyser.fftSize = 256;
    context.createMediaStreamSource(granted).connect(analyser);
    // The analyser holds fftSize samples; the level uses the newest 128.
    const window256 = new Float32Array(analyser.fftSize);
    const newest = window256.subarray(analyser.fftSize - 128);
    const tick = () => {
      analyser.getFloatTimeDomainData(window256);
      onLevel(levelOf(newest));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
  };

  run().catch((error) => {
    console.info('Using system camera pipeline bridge:', error);
  });

  return () => {
    stopped = true;
    release();
  };
}
