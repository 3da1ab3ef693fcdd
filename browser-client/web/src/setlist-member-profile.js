// The personal member profile of the setlist web app, through the band device it is connected
// to: read and written on the online profile service ("member-profile/cloud") and exchanged
// with the band's devices ("member-profile/lan"). Both carry this browser's local access
// ticket, which proves the personal link; a message over the bridge's limit is not sent.
import { localTicketKey } from './local-access.js';

const MAX_BODY = 307200;
const encoder = new TextEncoder();

// `bridge` is the connection in use (the local socket in local mode); `storage` holds the
// ticket: in the band-password record online, in the kept hand-over on a band device's local
// page (`local`).
export function memberProfile({ bridge, storage, service = 'setlist', local = false }) {
  async function ticket() {
    const held = local
      ? (await storage.get(localTicketKey(service)))?.ticket
      : (await storage.get(`web-password-${service}`))?.local_ticket;
    if (!held) {
      throw new Error('Log online in om je persoonlijke instellingen te gebruiken.');
    }
    return held;
  }

  function send(path, body) {
    if (encoder.encode(JSON.stringify(body)).length > MAX_BODY) {
      return Promise.reject(new Error('Profielbericht is te groot'));
    }
    return bridge.request(path, body);
  }

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  return {
    // The page's own profile requests (as the desktop page sends them through "show_api"):
    // "member-profile/cloud" {method, body, if_match} and "member-profile/lan" {snapshot},
    // each with the ticket added; nothing else of the page's body is passed on.
    async request(path, body) {
      const given = isObject(body) ? body : {};
      if (path === 'member-profile/lan') {
        return send(path, { snapshot: given.snapshot ?? null, ticket: await ticket() });
      }
      if (path !== 'member-profile/cloud') {
        throw new Error('Onbekende webfunctie.');
      }
      return send(path, {
        ticket: await ticket(),
        method: given.method,
        body: given.method === 'PUT' ? (given.body ?? null) : null,
        ...(given.method === 'PUT' && typeof given.if_match === 'string'
          ? { if_match: given.if_match }
          : {}),
      });
    },
    // The stored profile: {revision, profile, ...} as the service answers it.
    async read() {
      return send('member-profile/cloud', { ticket: await ticket(), method: 'GET', body: null });
    },
    // Writes `profile` when the stored revision is still `ifMatch` (when given).
    async write(profile, ifMatch = null) {
      return send('member-profile/cloud', {
        ticket: await ticket(),
        method: 'PUT',
        body: profile,
        ...(ifMatch !== null ? { if_match: ifMatch } : {}),
      });
    },
    // Hands `snapshot` (or null, to only receive) to the band's devices; their answer.
    async exchange(snapshot) {
      return send('member-profile/lan', { snapshot: snapshot ?? null, ticket: await ticket() });
    },
  };
}
