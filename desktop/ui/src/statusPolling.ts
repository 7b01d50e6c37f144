// The status polling that moves the page between screens, and the rule that
// decides each move.
import { ConnectionState, type UiStatus } from './host/types';

export type View =
  'welcome' | 'pairing' | 'connected' | 'reconnecting' | 'devices' | 'diagnostics' | 'settings' | 'tray';

export const POLL_INTERVAL_MS = 800;

// The view after a polled status, given whether a phone had been seen before
// this poll. Only the welcome, pairing, reconnecting and connected views move.
export function viewAfterPoll(view: View, state: number, seenBefore: boolean): View {
  switch (state) {
    case ConnectionState.Connected:
      return view === 'reconnecting' || view === 'pairing' || view === 'welcome' ? 'connected' : view;
    case ConnectionState.Reconnecting:
      return view === 'connected' ? 'reconnecting' : view;
    case ConnectionState.Disconnected:
      if (view !== 'connected') return view;
      return seenBefore ? 'reconnecting' : 'welcome';
    default:
      return view;
  }
}

// Polls every 800 ms with at most one poll in flight: a tick whose previous
// poll has not answered starts none, so a host that is slow to answer never
// collects a queue of polls in front of the user's own calls. restart()
// begins a new polling (one poll at once, then the rhythm); answers of polls
// begun before it are ignored. A restart that finds a poll in flight owes its
// first poll, which starts as soon as the old one answers.
export class StatusPoller {
  private timer: ReturnType<typeof setInterval> | null = null;
  private generation = 0;
  private inFlight = false;
  private owed = false;

  constructor(
    private readonly fetchStatus: () => Promise<UiStatus>,
    private readonly onStatus: (status: UiStatus) => void,
    private readonly onError: (error: unknown) => void,
  ) {}

  restart(): void {
    this.stop();
    this.generation++;
    if (this.inFlight) this.owed = true;
    else this.poll();
    this.timer = setInterval(() => this.poll(), POLL_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.owed = false;
    this.generation++;
  }

  private poll(): void {
    if (this.inFlight) return;
    this.inFlight = true;
    const generation = this.generation;
    const settle = () => {
      this.inFlight = false;
      if (this.owed) {
        this.owed = false;
        this.poll();
      }
    };
    let promise: Promise<UiStatus>;
    try {
      promise = this.fetchStatus();
    } catch (error) {
      promise = Promise.reject(error);
    }
    promise.then(
      (status) => {
        if (generation === this.generation) this.onStatus(status);
        settle();
      },
      (error) => {
        if (generation === this.generation) this.onError(error);
        settle();
      },
    );
  }
}
