// When the Pairing screen fetches its offer again: a daemon's offer once its
// expiry has passed, since a phone is refused an expired code. The
// demonstration offers are never fetched again (nothing enforces their
// expiry, and a new one would read the same).
import { PREVIEW_PAIRING_TOKEN } from './host/previewHost';
import type { PairingInfo } from './host/types';

// The desktop program's offline offer carries this token (a daemon's token is
// a fresh UUID).
export const OFFLINE_PAIRING_TOKEN = 'demo-pair-tok';

// An offer that is already expired when it arrives (a daemon whose clock
// disagrees, or one that answers oddly) is fetched again no sooner than this,
// so the page never calls start_pairing in a tight loop.
export const MIN_RENEWAL_DELAY_MS = 1000;

// The longest delay a timer takes; a longer one would fire at once.
const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

export function isDemonstrationOffer(offer: PairingInfo): boolean {
  return offer.pairing_token === OFFLINE_PAIRING_TOKEN || offer.pairing_token === PREVIEW_PAIRING_TOKEN;
}

// Milliseconds from `now` (milliseconds since the epoch) until the offer is to
// be fetched again, or null when it never is.
export function renewalDelayMs(offer: PairingInfo, now: number): number | null {
  if (isDemonstrationOffer(offer)) return null;
  const due = offer.expires_at_unix_sec * 1000 - now;
  if (!Number.isFinite(due)) return MIN_RENEWAL_DELAY_MS;
  return Math.min(Math.max(due, MIN_RENEWAL_DELAY_MS), MAX_TIMER_DELAY_MS);
}
