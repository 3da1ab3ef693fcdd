// Local mode: the page served by a band device's local access server (its index.html sets
// MORVEL_LOCAL_SETLIST), the "#local=" ticket hand-over and the local status read. A ticket is
// a credential: it leaves the address at once and is never logged; the one handed over last is
// kept in this origin's storage (record localTicketKey), for the personal requests that must
// show it to the band device again, and goes with the rest at a web logout.

const MAX_TICKET_FRAGMENT = 180000;
const SESSION_MS = 10000;
const STATUS_MS = 5000;
const MAX_STATUS = 16384;
const OFFLINE = 'De lokale Diredadi is niet bereikbaar.';

export function isLocalMode(page = globalThis) {
  return page.MORVEL_LOCAL_SETLIST === true;
}

// `fetch` with a time limit; resolves with {status, text} of at most `max` characters. A
// request that does not get through fails with `offline`.
export async function limitedFetch(
  { fetch, timers },
  url,
  init,
  ms,
  max,
  tooLarge,
  offline = OFFLINE,
) {
  const abort = new AbortController();
  const limit = timers.setTimeout(() => abort.abort(), ms);
  try {
    let response;
    try {
      response = await fetch(url, { ...init, signal: abort.signal });
    } catch {
      throw new Error(offline);
    }
    let text;
    try {
      text = await response.text();
    } catch {
      throw new Error(offline);
    }
    if (text.length > max) {
      throw new Error(tooLarge);
    }
    return { status: response.status, text };
  } finally {
    timers.clearTimeout(limit);
  }
}

// The record {ticket} of the ticket this page handed over last.
export function localTicketKey(service) {
  return `local-ticket-${service}`;
}

function ticketOf(fragment) {
  const prefix = '#local=';
  if (
    typeof fragment !== 'string' ||
    !fragment.startsWith(prefix) ||
    fragment.length > MAX_TICKET_FRAGMENT
  ) {
    return null;
  }
  try {
    const ticket = JSON.parse(decodeURIComponent(fragment.slice(prefix.length)));
    const texts = ['payload', 'signature', 'certificate', 'intermediate'];
    return ticket && texts.every((field) => typeof ticket[field] === 'string' && ticket[field])
      ? ticket
      : null;
  } catch {
    return null;
  }
}

// Takes a "#local=" ticket out of the address (`replaceAddress(url without fragment)`) and
// hands it to the local access server, which sets the session cookie; then `keep(ticket)`,
// only once the server took it. Resolves true when a ticket was handed over, false when the
// fragment holds none.
export async function handOverTicket({
  fragment,
  replaceAddress,
  origin,
  fetch = globalThis.fetch,
  timers = globalThis,
  signal = () => {},
  keep = () => {},
}) {
  if (typeof fragment !== 'string' || !fragment.startsWith('#local=')) {
    return false;
  }
  replaceAddress();
  const ticket = ticketOf(fragment);
  if (!ticket) {
    throw new Error('Persoonlijke lokale toegang ontbreekt.');
  }
  const answer = await limitedFetch(
    { fetch, timers },
    `${origin}/local/session`,
    {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ ticket }),
    },
    SESSION_MS,
    MAX_STATUS,
    'Het antwoord van de lokale Diredadi is te groot.',
  );
  if (answer.status < 200 || answer.status > 299) {
    throw new Error('Log online in om je lokale Diredadi te openen.');
  }
  await keep(ticket);
  signal();
  return true;
}

// The local status {bridge, root, namespace, service, member, writable}, refused unless it is
// a ready, authenticated session of `service` with the setlist app's library access.
export async function readLocalStatus({
  origin,
  service,
  fetch = globalThis.fetch,
  timers = globalThis,
}) {
  const answer = await limitedFetch(
    { fetch, timers },
    `${origin}/local/status`,
    { credentials: 'same-origin' },
    STATUS_MS,
    MAX_STATUS,
    'Het antwoord van de lokale Diredadi is te groot.',
  );
  let status;
  try {
    status = JSON.parse(answer.text);
  } catch {
    throw new Error(OFFLINE);
  }
  if (!status || status.authenticated !== true) {
    throw new Error('Log online in om je lokale Diredadi te openen.');
  }
  if (status.ready !== true) {
    throw new Error('Open Diredadi op het bandtoestel en schakel de lokale verbinding in.');
  }
  if (
    status.service !== service ||
    status.member !== null ||
    status.writable !== false ||
    typeof status.bridge !== 'string' ||
    typeof status.root !== 'string' ||
    typeof status.namespace !== 'string'
  ) {
    throw new Error('Persoonlijke lokale toegang ontbreekt.');
  }
  return status;
}
