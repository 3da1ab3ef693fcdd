import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Bridge } from '../src/bridge.js';
import { ExchangeLoop, commandEntry, offerOnlineCode, startFailureText } from '../src/setlist.js';
import { kServiceOrigin } from '../src/constants.js';
import { ShowMode } from '../src/show-mode.js';
import { Library, Storage, grantRecord } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { loadTestCore } from './test-core.mjs';
import {
  ROOT,
  NAMESPACE,
  browserIdentity,
  grantFor,
  socketOpener,
  startBridge,
  target,
} from './scripted-bridge.mjs';

const Core = await loadTestCore();
const LEADER = '3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c';
const SONG = '0d1e2f30-4a5b-4c6d-8e7f-00000000d001';

// The band device's side: every request is recorded and answered by `answers(message)`.
function replying(answers) {
  return {
    onRequest: (message, socket) => {
      const value = answers(message);
      if (value !== undefined) {
        socket.send(JSON.stringify({ type: 'reply', id: message.id, ok: true, value }));
      }
    },
  };
}

const noChange = () => ({
  digest: 'band',
  store: null,
  sharing: false,
  position: null,
  leadership: null,
  agenda: null,
});

// A client as setlist.js builds it, on the real Library and Bridge, connected to a scripted
// bridge with a stored grant.
async function client(
  t,
  { answers = noChange, grantOptions, features, storage: shared, openTab = () => true } = {},
) {
  const identity = await browserIdentity();
  const grant = grantFor(identity, grantOptions);
  const script = replying(answers);
  if (features) {
    script.ready = (ready) => ({ ...ready, features });
  }
  const band = await startBridge(identity, grant, script);
  t.after(() => band.close());
  const storage = shared ?? (await Storage.open({ factory: memoryIndexedDB() }));
  await storage.update('bridge-setlist', () => ({
    grant,
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [target(band.port)],
  }));
  const records = await grantRecord(storage, 'bridge-setlist');
  const bridge = new Bridge({
    service: 'setlist',
    identity,
    records,
    openSocket: socketOpener(band.port, []),
  });
  t.after(() => bridge.disconnect());
  const library = new Library({ storage, Core });
  const showMode = new ShowMode({ storage, library, bridge });
  const exchange = new ExchangeLoop({ bridge, library, showMode });
  const parts = {
    storage,
    library,
    bridge,
    showMode,
    exchange,
    cloud: null,
    cloudStatus: () => ({ enabled: false }),
    showError: () => {},
    openTab,
  };
  return {
    ...parts,
    band,
    grant,
    invoke: commandEntry(parts),
    // As the page has it: the stored grant tells what kind of link this is.
    invokeLinked: commandEntry({ ...parts, records }),
  };
}

const exchanges = (band) => band.requests().filter((m) => m.path === 'library/exchange');

test('the command entry answers show_api only, from the local core, and adds the web fields to states', async (t) => {
  const c = await client(t);
  await assert.rejects(c.invoke('qa_report', {}), { message: 'Onbekende webfunctie.' });
  await assert.rejects(c.invoke('show_api', { path: 'link/set', body: { enabled: true } }), {
    message: 'Gebruik de Sorvane-webapp voor je monitormix.',
  });
  await assert.rejects(c.invoke('show_api', { path: 'agenda/refresh' }), {
    message:
      'Meld je aan om de bandagenda bij te werken. Je opgeslagen afspraken blijven behouden.',
  });
  assert.deepEqual(await c.invoke('show_api', { path: 'peer/access' }), { granted: true });

  // The desktop page's first call names the device; in the browser nobody fills that in.
  const initialized = await c.invoke('show_api', {
    path: 'device/initialize',
    body: { name: '', platform: '', model: '' },
  });
  assert.equal(initialized.state.identity.name, 'Diredadi-web');
  assert.equal(initialized.state.identity.platform, 'Web');
  assert.equal(initialized.state.sorvane_link, false);
  const edited = await c.invoke('show_api', {
    path: 'song/edit',
    body: { heads: [], song: { id: SONG, title: 'Uit de browser' } },
  });
  assert.deepEqual(
    edited.songs.map((s) => s.title),
    ['Uit de browser'],
  );
  assert.equal(edited.sorvane_link, false);
  // The first-run card points to the sign-in at the top of the page.
  assert.deepEqual(edited.cloud, {
    enabled: false,
    sign_in_hint: 'Aanmelden kan bovenaan deze pagina.',
  });
  assert.deepEqual(edited.network, {
    digest: await c.library.digest(),
    following_live: false,
    private_browse: false,
    configured: false,
    banner: 'Bandtoestel niet bereikbaar',
  });
  // The page's show-mode choice is this browser's own.
  const self = await c.invoke('show_api', { path: 'peer/mode', body: { mode: 'self' } });
  assert.equal(self.network.private_browse, true);
  assert.deepEqual(await c.storage.get('web-follow'), { enabled: false });
  assert.deepEqual(await c.invoke('show_api', { path: 'peer/status' }), { ...self.network });
  await assert.rejects(c.invoke('show_api', { path: 'peer/mode', body: { mode: 'alles' } }), {
    message: 'Onbekende showstand.',
  });
  // Nothing went to a band device: the bridge was never connected.
  assert.deepEqual(c.band.requests(), []);
});

test('a local change is exchanged once changes are quiet', async (t) => {
  const c = await client(t, { grantOptions: { writable: true } });
  await c.bridge.reconnect();
  await c.exchange.request();
  const before = exchanges(c.band).length;
  await c.invoke('show_api', {
    path: 'song/edit',
    body: { heads: [], song: { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000d002', title: 'Nieuw' } },
  });
  await c.invoke('show_api', {
    path: 'song/edit',
    body: { heads: [], song: { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000d003', title: 'Nieuwer' } },
  });
  await new Promise((resolve) => setTimeout(resolve, 700));
  const sent = exchanges(c.band).slice(before);
  assert.equal(sent.length, 1, 'two changes within 350 ms, one exchange');
  assert.match(sent[0].body.store, /Nieuwer/);
});

test('a read-only link keeps no change of the band data: it is refused and leaves nothing', async (t) => {
  const c = await client(t, { grantOptions: { writable: false } });
  // The band's song, as an exchange brings it.
  await c.library.request('song/edit', { heads: [], song: { id: SONG, title: 'Van de band' } });
  await c.bridge.reconnect();
  await c.exchange.request();
  const digest = await c.library.digest();
  const heads = JSON.parse(await c.library.request('state')).item_heads[`song:${SONG}`];
  const refusal =
    'Niet bewaard: deze koppeling kan alleen lezen en volgen. Een wijziging zou alleen op dit apparaat staan en de band niet bereiken; wijzig het op het bandtoestel.';
  const changes = [
    ['song/edit', { heads, song: { id: SONG, title: 'Alleen hier' } }],
    [
      'song/edit',
      { heads: [], song: { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000d009', title: 'Nieuw' } },
    ],
  ];
  for (const [path, body] of changes) {
    await assert.rejects(c.invokeLinked('show_api', { path, body }), { message: refusal }, path);
  }
  assert.equal(await c.library.digest(), digest, 'nothing of it kept');
  const state = JSON.parse(await c.library.request('state'));
  assert.deepEqual(
    state.songs.map((song) => song.title),
    ['Van de band'],
  );
  // What is this device's own goes on: choosing a song.
  const chosen = await c.invokeLinked('show_api', { path: 'song/select', body: { id: SONG } });
  assert.equal(chosen.state.current, SONG);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.ok(
    exchanges(c.band).every((m) => m.body.store === undefined),
    'no store sent',
  );
});

test('at most one exchange runs; asking during one queues exactly one more', async (t) => {
  let hold = false;
  let held = null;
  const c = await client(t, {
    answers: (message) => (hold && !held ? ((held = message), undefined) : noChange()),
  });
  await c.bridge.reconnect();
  await c.exchange.request();
  const before = exchanges(c.band).length;
  hold = true;
  const running = c.exchange.request();
  await new Promise((resolve) => setTimeout(resolve, 100));
  c.exchange.request();
  c.exchange.request();
  c.exchange.request();
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(exchanges(c.band).length, before + 1, 'nothing more while one runs');
  c.band.reply(held, noChange());
  await running;
  assert.equal(exchanges(c.band).length, before + 2, 'the three asks became one more exchange');
});

test('a shared position of the expected leader is followed, the page is told, and another is not', async (t) => {
  const leadership = {
    version: 1,
    leader: LEADER,
    milliseconds: 5,
    counter: 0,
    choice: '3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0d',
  };
  let answer = noChange();
  const c = await client(t, { answers: () => answer });
  // The library holds the song the leader chooses.
  await c.invoke('show_api', {
    path: 'song/edit',
    body: { heads: [], song: { id: SONG, title: 'Gevolgd' } },
  });
  await c.bridge.reconnect();
  await c.exchange.request();
  const followed = [];
  c.exchange.addEventListener('followed', (event) => followed.push(event.detail));

  const position = (session, sequence) => ({
    session,
    sequence,
    position: { current: SONG, set: null, index: 0 },
  });
  answer = {
    ...noChange(),
    leadership,
    sharing: true,
    source: 'someone-else',
    position: position('s1', 1),
    source_name: 'Ander',
  };
  await c.exchange.request();
  assert.equal(
    JSON.parse(await c.library.request('state')).current,
    null,
    'not the leader: not followed',
  );

  answer = {
    ...noChange(),
    leadership,
    sharing: true,
    source: LEADER,
    position: position('s1', 1),
    source_name: 'Drumtoestel',
  };
  await c.exchange.request();
  assert.equal(JSON.parse(await c.library.request('state')).current, SONG);
  assert.deepEqual(followed, [{ source: LEADER, name: 'Drumtoestel' }]);
  assert.equal(c.showMode.followingLive(), true);
  await assert.rejects(c.invoke('show_api', { path: 'song/select', body: { id: SONG } }), {
    message: 'Dit apparaat volgt de nummerkeuze van de band.',
  });
  // The main screen's band line says whom this browser follows.
  const banner = async () => (await c.invoke('show_api', { path: 'peer/status' })).banner;
  assert.equal(await banner(), 'Volgt Drumtoestel');

  // In self mode nothing is followed.
  await c.showMode.set('self');
  answer = {
    ...noChange(),
    leadership,
    sharing: true,
    source: LEADER,
    position: { ...position('s1', 2), position: { current: null, set: null, index: 0 } },
  };
  await c.exchange.request();
  assert.equal(JSON.parse(await c.library.request('state')).current, SONG);
  assert.equal(await banner(), 'Zelf bedienen · alleen op dit toestel');
  c.bridge.disconnect();
  assert.equal(await banner(), 'Bandtoestel niet bereikbaar');
});

test('cut off from the band a follower follows nobody: its own choice opens at once', async (t) => {
  const position = { session: 's1', sequence: 1, position: { current: SONG, set: null, index: 0 } };
  const c = await client(t, {
    answers: () => ({
      ...noChange(),
      sharing: true,
      source: LEADER,
      position,
      source_name: 'Drum',
    }),
  });
  await c.invoke('show_api', {
    path: 'song/edit',
    body: { heads: [], song: { id: SONG, title: 'Gevolgd' } },
  });
  await c.bridge.reconnect();
  await c.exchange.request();
  const network = async () => c.invoke('show_api', { path: 'peer/status' });
  assert.equal((await network()).following_live, true);
  assert.equal((await network()).banner, 'Volgt Drum');
  c.bridge.networkChanged(false);
  const cut = await network();
  assert.equal(cut.following_live, false);
  assert.equal(cut.banner, 'Bandtoestel niet bereikbaar');
  // Not refused as while following live: it runs here.
  await c.invoke('show_api', { path: 'song/select', body: { id: SONG } });
});

test('the sample actions: a ready bridge, its feature, and a writable leading link', async (t) => {
  const offline = await client(t);
  await assert.rejects(offline.invoke('show_api', { path: 'output/samples_status' }), {
    message: 'Verbind eerst de lokale Diredadi-brug voor USB-samples.',
  });

  // Over TLS the client keeps no "usb-samples-1", whatever the band device announces.
  const tls = await client(t, { features: ['usb-samples-1', 'show-mode-2'] });
  await tls.bridge.reconnect();
  await assert.rejects(tls.invoke('show_api', { path: 'output/samples_status' }), {
    message: 'Werk de Diredadi-app op het brugtoestel bij voor USB-samples.',
  });

  // A connection that keeps the feature (as the local one does): status for everyone with
  // "expected" null, a start only while leading on a writable link, with the lead claim.
  const c = await client(t, {
    answers: (m) => (m.path === 'library/exchange' ? noChange() : { done: m.path }),
  });
  await c.bridge.reconnect();
  c.bridge.features = ['usb-samples-1'];
  assert.deepEqual(await c.invoke('show_api', { path: 'output/samples_status', body: {} }), {
    done: 'output/samples_status',
  });
  await assert.rejects(c.invoke('show_api', { path: 'output/samples_play', body: { sample: 1 } }), {
    message: 'Volgen en Zelf bedienen kunnen geen samples starten; alleen de leider kan dat.',
  });
  const claim = { version: 1, leader: LEADER, milliseconds: 9, counter: 0, choice: LEADER };
  await c.storage.update('web-follow', () => ({
    enabled: false,
    claim,
    bridge: c.bridge.target.id,
  }));
  assert.deepEqual(
    await c.invoke('show_api', { path: 'output/samples_play', body: { sample: 1 } }),
    { done: 'output/samples_play' },
  );
  const sent = c.band.requests().filter((m) => m.path.startsWith('output/'));
  assert.deepEqual(
    sent.map((m) => [m.path, m.body.expected]),
    [
      ['output/samples_status', null],
      ['output/samples_play', claim],
    ],
  );
});

test("the assistant's requests map to their bridge paths; a turn streams to the channel and ends", async (t) => {
  const { assistantEntry, duvoRoute } = await import('../src/setlist.js');
  const id = '3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c';
  const table = [
    ['GET', '', 'duvo/status'],
    ['POST', '/conversations', 'duvo/open'],
    ['GET', `/conversations/${id}`, 'duvo/view'],
    ['DELETE', `/conversations/${id}`, 'duvo/forget'],
    ['POST', `/conversations/${id}/agenda/prepare`, 'duvo/agenda-prepare'],
    ['POST', `/conversations/${id}/agenda/execute`, 'duvo/agenda-execute'],
    ['POST', `/conversations/${id}/help/prepare`, 'duvo/help-prepare'],
    ['POST', `/conversations/${id}/help/execute`, 'duvo/help-execute'],
    ['POST', `/conversations/${id}/evening`, 'duvo/evening'],
  ];
  for (const [method, path, route] of table) {
    assert.equal(duvoRoute(method, path), route, `${method} ${path}`);
  }
  for (const [method, path] of [
    ['POST', ''],
    ['GET', '/conversations'],
    ['GET', '/conversations/kort'],
    ['PUT', `/conversations/${id}`],
    ['POST', `/conversations/${id}/agenda/anders`],
    ['GET', `/conversations/${id}/evening`],
  ]) {
    assert.throws(
      () => duvoRoute(method, path),
      { message: 'Niet beschikbaar in de webapp.' },
      `${method} ${path}`,
    );
  }

  // A streamed turn as the bridge sends it: accepted, then its numbered frames.
  const streaming = await client(t, {
    answers: (m) => (m.path.startsWith('duvo/') ? undefined : noChange()),
  });
  await streaming.bridge.reconnect();
  const entry = assistantEntry(streaming.bridge);
  const heard = [];
  const channel = { onmessage: (message) => heard.push([message.event, message.data]) };
  const turn = entry.duvo_turn({ text: 'Wat spelen we?' }, channel);
  await new Promise((resolve) => setTimeout(resolve, 100));
  const [request] = streaming.band.requests().filter((m) => m.path === 'duvo/turn');
  assert.deepEqual(request.body, { text: 'Wat spelen we?' });
  streaming.band.reply(request, { accepted: true, stream: request.id });
  for (const [n, event, data] of [
    [1, 'text', { text: 'Hallo' }],
    [2, 'result', { ok: true }],
    [3, 'end', {}],
  ]) {
    streaming.band.frame(request, { type: 'duvo', stream: request.id, n, event, data });
  }
  assert.equal(await turn, null, "as the desktop's turn: the events tell how it ended");
  assert.deepEqual(
    heard,
    [
      ['text', { text: 'Hallo' }],
      ['result', { ok: true }],
      ['end', {}],
    ],
    'one end, the last',
  );

  // A turn that breaks ends on the channel with "failed" and its sentence, never with "end".
  heard.length = 0;
  const broken = entry.duvo_turn({ text: 'Nog een' }, channel);
  await new Promise((resolve) => setTimeout(resolve, 100));
  const second = streaming.band.requests().filter((m) => m.path === 'duvo/turn')[1];
  streaming.band.reply(second, { accepted: true, stream: second.id });
  streaming.band.frame(second, {
    type: 'duvo',
    stream: second.id,
    n: 2,
    event: 'text',
    data: { text: 'x' },
  });
  assert.equal(await broken, null);
  assert.deepEqual(heard, [
    ['failed', { error: 'Duvo-antwoord onderbroken: onjuiste berichtvolgorde. Druk op OPNIEUW.' }],
  ]);
  await assert.rejects(
    entry.duvo_api({ method: 'POST', path: `/conversations/${id}/help/prepare` }),
    { message: 'Deze Duvo-webfunctie is niet toegestaan.' },
  );
});

test("the assistant's and the admission's page commands reach this client's own services", async (t) => {
  const c = await client(t, {
    answers: (m) => (m.path.startsWith('duvo/') ? undefined : noChange()),
  });
  const asked = [];
  const parts = {
    ...c,
    assistant: {
      duvo_api: (args) => asked.push(['duvo_api', args]) && 'api',
      duvo_turn: (body, channel) => asked.push(['duvo_turn', body, channel]) && null,
    },
    cross: { request: (target, body) => asked.push(['duvo_tool', target, body]) && 'tool' },
    enrollment: {
      call: (action, body) => asked.push(['onboarding_api', action, body]) && 'admission',
    },
  };
  const invoke = commandEntry(parts);
  const channel = { onmessage() {} };
  assert.equal(await invoke('duvo_api', { method: 'GET', path: '' }), 'api');
  assert.equal(
    await invoke('duvo_turn', { conversation: 'c', body: { message: 'Hoi' }, onEvent: channel }),
    null,
  );
  assert.equal(
    await invoke('duvo_tool', { target: 'setlist', body: { op: 'read', tool: 'app_status' } }),
    'tool',
  );
  assert.equal(await invoke('onboarding_api', { action: 'local-status', body: {} }), 'admission');
  assert.deepEqual(asked, [
    ['duvo_api', { method: 'GET', path: '' }],
    ['duvo_turn', { message: 'Hoi' }, channel],
    ['duvo_tool', 'setlist', { op: 'read', tool: 'app_status' }],
    ['onboarding_api', 'local-status', {}],
  ]);
  for (const name of ['Show_api', 'show_api ', 'qa_window', 'toString', '__proto__']) {
    await assert.rejects(invoke(name, {}), { message: 'Onbekende webfunctie.' }, name);
  }

  // In local mode the ordinary app reaches another app; there is no admission here.
  const local = commandEntry({ ...c, assistant: parts.assistant, cross: null, enrollment: null });
  await assert.rejects(local('duvo_tool', { target: 'sorvane', body: {} }), {
    message: 'Open de gewone app voor bediening van een andere app.',
  });
  await assert.rejects(local('onboarding_api', { action: 'start', body: {} }), {
    message: 'Onbekende webfunctie.',
  });
});

test('"cloud/open_management" opens the band agenda management page of the service origin in a new tab', async (t) => {
  // Also without an online library link: the page belongs to the service origin, not to the link.
  for (const [name, opens, outcome] of [
    ['opened', true, { opened: true }],
    ['a blocked pop-up', false, 'Browser kon niet openen'],
  ]) {
    const opened = [];
    const c = await client(t, {
      openTab: (url) => {
        opened.push(url);
        return opens;
      },
    });
    const answer = c.invoke('show_api', { path: 'cloud/open_management', body: {} });
    if (typeof outcome === 'string') {
      await assert.rejects(answer, { message: outcome }, name);
    } else {
      assert.deepEqual(await answer, outcome, name);
    }
    assert.deepEqual(opened, [`${kServiceOrigin}/bandagenda/app`], name);
    assert.deepEqual(exchanges(c.band), [], `${name}: nothing goes to the band device`);
  }
});

// An online link code from the address: a fresh browser is linked at once; one that would lose
// its link or mix another library into band data is asked first, and a "no" changes nothing.
test('an online link code from the address asks first where it would replace or mix in', async () => {
  const code = (digit) =>
    `#online=morvel-cloud-1|${kServiceOrigin}|morvel-sync-1_${digit.repeat(64)}`;
  const cases = [
    { name: 'fresh browser', setup: {}, answer: null, asked: false, result: 'linked' },
    { name: 'the same link', setup: { token: 'a' }, answer: null, asked: false, result: 'kept' },
    {
      name: 'another link, declined',
      setup: { token: 'b' },
      answer: false,
      asked: true,
      result: 'declined',
    },
    {
      name: 'another link, confirmed',
      setup: { token: 'b' },
      answer: true,
      asked: true,
      result: 'linked',
    },
    {
      name: 'a band grant, declined',
      setup: { grant: true },
      answer: false,
      asked: true,
      result: 'declined',
    },
    {
      name: 'songs of its own, declined',
      setup: { song: true },
      answer: false,
      asked: true,
      result: 'declined',
    },
  ];
  for (const { name, setup, answer, asked, result } of cases) {
    const storage = await Storage.open({ factory: memoryIndexedDB() });
    const library = new Library({ storage, Core });
    if (setup.token) {
      await storage.update('cloud', () => ({
        token: `morvel-sync-1_${setup.token.repeat(64)}`,
        enabled: true,
        seen: {},
        leader: null,
      }));
    }
    if (setup.song) {
      await library.request('song/edit', { heads: [], song: { id: SONG, title: 'Eigen' } });
    }
    const records = { get: () => (setup.grant ? { grant: { payload: '{}' } } : null) };
    const cloudBefore = await storage.get('cloud');
    const digestBefore = await library.digest();
    const questions = [];
    const configured = [];
    const cloud = { configure: async (path, body) => configured.push([path, body.code]) };
    const outcome = await offerOnlineCode({
      code: code('a'),
      cloud,
      storage,
      library,
      records,
      ask: async (text) => {
        questions.push(text);
        return answer;
      },
    });
    assert.equal(outcome, result, name);
    assert.equal(questions.length, asked ? 1 : 0, name);
    assert.deepEqual(configured, result === 'linked' ? [['cloud/connect', code('a')]] : [], name);
    if (result !== 'linked') {
      assert.deepEqual(await storage.get('cloud'), cloudBefore, name);
      assert.equal(await library.digest(), digestBefore, name);
    }
  }
  // A code of another origin is refused before anything is asked or stored.
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const library = new Library({ storage, Core });
  await assert.rejects(
    offerOnlineCode({
      code: `#online=morvel-cloud-1|https://elders.example|morvel-sync-1_${'a'.repeat(64)}`,
      cloud: { configure: async () => assert.fail('configured') },
      storage,
      library,
      records: null,
      ask: async () => assert.fail('asked'),
    }),
  );
  assert.equal(await storage.get('cloud'), null);
});

test("a failed start shows the client's own sentence, never the script engine's", () => {
  assert.equal(
    startFailureText(new Error('Opslag van de browser niet bereikbaar')),
    'Opslag van de browser niet bereikbaar',
  );
  for (const fault of [
    new TypeError('globalThis.crypto.randomUUID is not a function'),
    new ReferenceError('x is not defined'),
    'tekst',
    null,
    new Error(''),
  ]) {
    assert.equal(
      startFailureText(fault),
      'Diredadi-web kon niet starten. Laad de pagina opnieuw; je opgeslagen gegevens blijven bewaard.',
    );
  }
});
