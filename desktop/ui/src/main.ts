// A minimal page until the full interface lands: shows the status that the
// host answers, so the window, the scheme and the bridge can be seen working.
type Host = { invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
const host = (window as unknown as { __KAVRI_HOST__?: Host }).__KAVRI_HOST__;

const root = document.getElementById('root')!;
root.textContent = host ? 'Kavri: asking the host' : 'Kavri: no host';
if (host) {
  host
    .invoke('get_status', {})
    .then((status) => {
      root.textContent = 'Kavri: ' + (status as { message: string }).message;
    })
    .catch((error) => {
      root.textContent = 'Kavri: ' + String(error);
    });
}
