// The page's one stored fact: that a phone has been seen. Storage that is
// unavailable (disabled, or refused by the web view) reads as unset and
// ignores writes; the page then behaves as on a first start.
const KEY = 'kavri_has_paired';

export function hasPaired(): boolean {
  try {
    return localStorage.getItem(KEY) === 'true';
  } catch {
    return false;
  }
}

export function markPaired(): void {
  try {
    localStorage.setItem(KEY, 'true');
  } catch {
    // Nothing to keep it in: the next load starts on Welcome again.
  }
}
