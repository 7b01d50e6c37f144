// When the Pairing screen fetches its offer again.
import { describe, expect, it } from 'vitest';
import { renewalDelayMs } from './offerRenewal';
import type { PairingInfo } from './host/types';

const now = Date.UTC(2026, 0, 5, 9, 0, 0);
const offer = (token: string, expiresAt: number): PairingInfo => ({
  pairing_token: token,
  qr_payload: '',
  six_digit_code: '123 456',
  expires_at_unix_sec: expiresAt,
  nearby_devices: [],
});

describe('renewal delay', () => {
  it.each([
    ['at its expiry', offer('d', now / 1000 + 120), 120_000],
    ['no sooner than a second when it is (nearly) expired', offer('d', now / 1000), 1000],
    ['no sooner than a second when it expired long ago', offer('d', 0), 1000],
    ['within the longest timer delay when it expires far ahead', offer('d', 2 ** 53), 2 ** 31 - 1],
    ['a second ahead when its expiry is no number', offer('d', Number.NaN), 1000],
    ['never for the offline offer', offer('demo-pair-tok', now / 1000 + 120), null],
    ['never for the preview offer', offer('tkn-demo-link', now / 1000 + 120), null],
  ])('is %s', (_, o, delay) => expect(renewalDelayMs(o, now)).toBe(delay));
});
