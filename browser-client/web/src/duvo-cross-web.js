// The assistant's tool link in the web app: the page's assistant asks tools of either web app
// through one request function. The mixer app's tools go over a second bridge connection (the
// "mix" service of the same band); this app's own are answered here from the library state the
// page last showed. A change is first proposed (a ticket with a fence of the show as it was)
// and runs only when executed within 45 s on the same connections with the show unchanged.

const EXECUTE_WITHIN_MS = 45000;
const MAX_PROPOSALS = 32;
const FOLLOWING = 'Dit apparaat volgt de nummerkeuze van de band.';
const REFUSED = 'Dit voorstel geldt niet meer. Vraag Duvo om een nieuw voorstel.';
const UNKNOWN = 'Deze Duvo-tool bestaat niet in de webapp.';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// `setlistBridge` and `mixBridge` are the two connections; `state()` the library state last
// shown; `invoke(path, body)` the page's command entry ("show_api"); `followingLive()` whether
// the band's choice is followed live; `syncNow()` one exchange and online sync; `reconnect(target)`;
// `follow()` switches this device to following the band.
export function createCross({
  storage,
  setlistBridge,
  mixBridge,
  state,
  invoke,
  followingLive,
  syncNow,
  reconnect,
  follow,
  now = Date.now,
}) {
  const proposals = new Map();
  let counter = 0;

  const identity = () =>
    [setlistBridge, mixBridge].map((b) => `${b?.target?.id ?? '-'}/${b?.epoch ?? '-'}`).join('|');

  async function sameBand() {
    const [setlist, mix] = await Promise.all([
      storage.get('bridge-setlist'),
      storage.get('bridge-mix'),
    ]);
    if (
      setlist?.grant &&
      mix?.grant &&
      (setlist.root !== mix.root || setlist.namespace !== mix.namespace)
    ) {
      throw new Error('De twee webapps zijn aan verschillende bands gekoppeld.');
    }
  }

  const fenceOf = () => {
    const shown = state() ?? {};
    return JSON.stringify([
      shown.current ?? null,
      shown.current_index ?? null,
      shown.active_set ?? null,
      followingLive(),
    ]);
  };

  function read(tool) {
    const shown = state() ?? {};
    if (tool === 'app_status') {
      return {
        app: 'Diredadi-web',
        current: shown.current ?? null,
        active_set: shown.active_set ?? null,
        source: 'browser_library',
        follows: followingLive(),
        midi: false,
      };
    }
    if (tool === 'read_setlist') {
      return {
        sets: shown.sets ?? [],
        active_set: shown.active_set ?? null,
        playback_songs: shown.playback_songs ?? [],
        current: shown.current ?? null,
      };
    }
    if (tool === 'read_agenda') {
      return { agenda: shown.agenda ?? [], events: shown.events ?? [] };
    }
    throw new Error(UNKNOWN);
  }

  // What a proposal would do: its page action and its description.
  function plan(tool, input) {
    if (tool === 'setlist_navigation') {
      if (followingLive()) {
        throw new Error(FOLLOWING);
      }
      if (typeof input?.set === 'string') {
        return { title: 'Andere diredadi kiezen', action: ['set/select', { id: input.set }] };
      }
      if (input?.step === 'next' || input?.step === 'previous') {
        return {
          title: input.step === 'next' ? 'Volgend nummer' : 'Vorig nummer',
          // The core steps by 1 or -1.
          action: ['song/step', { direction: input.step === 'next' ? 1 : -1 }],
        };
      }
      if (typeof input?.song === 'string') {
        // Only a song of the playing order: another id would leave the set being played.
        if (!(state()?.playback_songs ?? []).includes(input.song)) {
          throw new Error('Dit nummer staat niet in de speelvolgorde.');
        }
        return { title: 'Nummer kiezen', action: ['song/select', { id: input.song }] };
      }
      throw new Error('Geef een diredadi, een nummer of een stap op.');
    }
    if (tool === 'follow_song') {
      return { title: 'De band volgen', action: ['follow', null] };
    }
    if (tool === 'sync_now') {
      return { title: 'Nu bijwerken', action: ['sync', null] };
    }
    throw new Error(UNKNOWN);
  }

  async function run([path, body]) {
    if (path === 'sync') {
      await syncNow();
      return { ok: true };
    }
    if (path === 'follow') {
      await follow();
      return { ok: true };
    }
    return invoke(path, body);
  }

  async function setlist(request) {
    const { op, tool, input } = request;
    if (op === 'read') {
      return read(tool);
    }
    if (op === 'small') {
      if (Object.keys(request).some((key) => !['op', 'tool', 'input'].includes(key))) {
        throw new Error(UNKNOWN);
      }
      if (tool === 'sync_now' && input === undefined) {
        await syncNow();
        return { ok: true };
      }
      if (tool === 'reconnect' && (input?.target === 'band' || input?.target === 'cloud')) {
        await reconnect(input.target);
        return { ok: true };
      }
      throw new Error(UNKNOWN);
    }
    if (op === 'prepare') {
      const { title, action } = plan(tool, input);
      counter += 1;
      proposals.set(counter, { action, at: now(), fence: fenceOf(), identity: identity() });
      while (proposals.size > MAX_PROPOSALS) {
        proposals.delete(proposals.keys().next().value);
      }
      return {
        ticket: counter,
        title,
        lines: [title],
        warnings: [],
        reason: typeof input?.reason === 'string' ? input.reason : '',
      };
    }
    if (op === 'execute') {
      const proposal = proposals.get(request.ticket);
      proposals.delete(request.ticket);
      if (
        !proposal ||
        now() - proposal.at > EXECUTE_WITHIN_MS ||
        proposal.identity !== identity() ||
        proposal.fence !== fenceOf()
      ) {
        throw new Error(REFUSED);
      }
      return run(proposal.action);
    }
    throw new Error(UNKNOWN);
  }

  async function request(target, toolRequest) {
    if (!isObject(toolRequest)) {
      throw new Error(UNKNOWN);
    }
    await sameBand();
    if (target === 'sorvane') {
      if (!mixBridge.ready) {
        await mixBridge.reconnect?.();
      }
      return mixBridge.request('assistant/tool', toolRequest);
    }
    if (target === 'setlist') {
      return setlist(toolRequest);
    }
    throw new Error(UNKNOWN);
  }

  return { request, identity };
}
