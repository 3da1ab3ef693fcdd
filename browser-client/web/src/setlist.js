// The browser client's main module: opens the browser's storage, loads the WebAssembly show
// core, builds the library, the band connection (TLS bridge online, the local access server
// in local mode), the show mode and the pairing, installs the page's command entry (the
// desktop page scripts reach "show_api" through it and get answers of the local core), then
// loads the desktop page scripts in their fixed order. Texts from a band device reach the
// page only as text; link codes, grants and tickets are never logged.
import { Bridge, Signal, claimsOf } from './bridge.js';
import { AutoFollow } from './auto-follow.js';
import { createCross } from './duvo-cross-web.js';
import { Cloud, onlineFragment } from './cloud.js';
import { exchangeOnce } from './exchange.js';
import { Enrollment, installAdmission } from './onboarding.js';
import { handOverTicket, isLocalMode, localTicketKey } from './local-access.js';
import { LocalBridge } from './local-bridge.js';
import { PairingFlow } from './pairing.js';
import { QrScanner } from './qr-scan.js';
import { kPageHelpers, kPageScripts, kServiceOrigin } from './constants.js';
import {
  accessClaims,
  ensureWebAccess,
  LOGGED_OUT_DONE,
  installAccessSettings,
  installWebLogout,
  offerLocalMix,
  renewWebAccess,
  resumePendingWebLogout,
  webLogout,
} from './password-access.js';
import { memberProfile } from './setlist-member-profile.js';
import { ShowMode } from './show-mode.js';
import { Library, Storage, browserIdentity, grantRecord } from './storage.js';
import { manageAppUpdates } from './updates.js';

export const SERVICE = 'setlist';
// The desktop page scripts, in their load order, from the page's one list.
export const PAGE_HELPERS = kPageHelpers;
export const PAGE_SCRIPTS = kPageScripts;

const SELECTION = ['song/select', 'song/step', 'set/select'];
const SAMPLES = 'output/samples_';
const EXCHANGE_MS = 1500;
const EXCHANGE_NOTIFIED_MS = 3500;
const TICK_MS = 500;
const DEBOUNCE_MS = 350;
const TOUCH_MS = 15000;
const ONLINE_SYNC_MS = 15000;
// The online library's status where this client has none (local mode).
const NO_CLOUD = Object.freeze({
  configured: false,
  enabled: false,
  busy: false,
  name: '',
  last_success: null,
  error: '',
  warning: '',
});
const LOGGED_OUT = 'Deze websessie is uitgelogd. Open de app opnieuw om in te loggen.';
const WITHDRAWN =
  'De band heeft de koppeling van deze browser ingetrokken. De gegevens van de band worden van dit apparaat verwijderd.';
const WITHDRAWN_DONE =
  'De band heeft de koppeling van deze browser ingetrokken. De gegevens van de band zijn van dit apparaat verwijderd.';
const NO_ONLINE_AGENDA =
  'Meld je aan om de bandagenda bij te werken. Je opgeslagen afspraken blijven behouden.';
const DEFAULT_NAME = 'Diredadi-web';
const SIGN_IN_HINT = 'Aanmelden kan bovenaan deze pagina.';
const CROSS_APP_LOCAL = 'Open de gewone app voor bediening van een andere app.';
const MANAGEMENT_PATH = '/bandagenda/app';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
// Whether `value` is the library state the core answers to most actions.
const isState = (value) =>
  isObject(value) && Array.isArray(value.songs) && isObject(value.identity);

// At most one exchange at a time; asking during one queues exactly one more. The answer's
// agenda is cached, its leadership goes to the show mode, and a shared position of the
// expected leader is followed.
export class ExchangeLoop extends Signal {
  #running = null;
  #again = false;
  #uploaded = {};
  #lastAt = -Infinity;
  #debounce = null;

  constructor({ bridge, library, showMode, timers = globalThis, now = () => Date.now() }) {
    super();
    Object.assign(this, { bridge, library, showMode, timers, now });
    this.error = null;
    this.sourceName = null;
    // A new connection has received nothing of this browser yet.
    bridge.addEventListener('status', (event) => {
      if (event.detail?.ready) {
        this.#uploaded = {};
        this.request();
      }
    });
    bridge.addEventListener('changed', () => this.request());
  }

  request() {
    if (this.#running) {
      this.#again = true;
      return this.#running;
    }
    this.#running = (async () => {
      try {
        do {
          this.#again = false;
          await this.#once();
        } while (this.#again);
      } finally {
        this.#running = null;
      }
    })();
    return this.#running;
  }

  // After a local change: one exchange once changes have been quiet for 350 ms.
  soon() {
    this.timers.clearTimeout(this.#debounce);
    this.#debounce = this.timers.setTimeout(() => this.request().catch(() => {}), DEBOUNCE_MS);
  }

  // The regular exchange, every 1.5 s (3.5 s when the band device notifies changes).
  tick() {
    const every = this.bridge.notifications ? EXCHANGE_NOTIFIED_MS : EXCHANGE_MS;
    if (this.bridge.ready && !this.#running && this.now() - this.#lastAt >= every) {
      this.request().catch(() => {});
    }
  }

  async #once() {
    if (!this.bridge.ready) {
      return;
    }
    this.#lastAt = this.now();
    let answer;
    try {
      answer = await exchangeOnce(this.bridge, this.library, this.#uploaded);
      if (answer?.agenda != null) {
        await this.library.request('agenda/cache', { cache: answer.agenda });
      }
      await this.#position(answer);
      this.#show(null);
    } catch (error) {
      this.#show(error.message);
      throw error;
    }
    this.emit('exchanged', { answer });
  }

  async #position(answer) {
    const mode = await this.showMode.accept(answer?.leadership ?? null);
    const choice = await this.showMode.choice();
    const leadsHere = mode === 'lead' && choice.bridge === this.bridge.target?.id;
    if (mode !== 'follow' && !leadsHere) {
      return;
    }
    const leader = (await this.library.leadership())?.leader ?? null;
    if (answer?.sharing && answer.position && (!leader || answer.source === leader)) {
      const moved = await this.library.follow(
        answer.source,
        answer.position,
        () => this.bridge.ready,
      );
      this.showMode.followed();
      this.sourceName =
        typeof answer.source_name === 'string' ? answer.source_name : 'Bandapparaat';
      if (moved) {
        this.emit('followed', { source: answer.source, name: this.sourceName });
      }
    } else if (mode === 'follow' && typeof this.bridge.tryAlternative === 'function') {
      this.bridge.tryAlternative();
    }
  }

  #show(error) {
    if (error !== this.error) {
      this.error = error;
      this.emit('status', { error });
    }
  }
}

// The page's command entry: "show_api", answered from the local core, the bridge and the
// client's own state, and the commands of the assistant and the admission that the page's
// areas send, each to this client's own service for it. `client` holds library, bridge,
// showMode, exchange, assistant, cross, enrollment and the hooks below; answers are JSON
// values, failures Errors with one Dutch sentence.
export function commandEntry(client) {
  let publishing = null;

  // A state, or an answer that carries one under "state", with the web fields.
  async function extend(answer) {
    if (isObject(answer) && isState(answer.state)) {
      return { ...answer, state: await extend(answer.state) };
    }
    if (!isState(answer)) {
      return answer;
    }
    client.lastState = answer; // What the page shows now, for the assistant's tools.
    return {
      ...answer,
      cloud: await cloudStatus(),
      network: await network(),
      sorvane_link: false,
    };
  }

  // The online library's status; the first-run card points to the sign-in at the top of the
  // page, where the band password and the admission stand in a browser.
  async function cloudStatus() {
    const status = await client.cloudStatus();
    return client.local ? status : { ...status, sign_in_hint: SIGN_IN_HINT };
  }

  // The band link as the page reads it in a state and from "peer/status".
  async function network() {
    const mode = await client.showMode.mode();
    const live = client.showMode.followingLive();
    return {
      digest: await client.library.digest(),
      following_live: live,
      private_browse: mode === 'self',
      // Linked to the band: a band device's grant, or the band device's own local page.
      configured: Boolean(client.local || client.records?.get()?.grant),
      banner: bannerOf(mode, live),
    };
  }

  // The main screen's band line: this browser's own link and show mode (a browser has no
  // band network of its own to report).
  function bannerOf(mode, live) {
    if (!client.bridge.ready) {
      return STAGE_TEXT.offline;
    }
    if (mode === 'lead') {
      return 'Jij kiest · de band volgt jou';
    }
    if (mode === 'self') {
      return 'Zelf bedienen · alleen op dit toestel';
    }
    const source = client.exchange?.sourceName;
    if (live) {
      return `Volgt ${source || 'de bandleider'}`;
    }
    return source ? `Volgen · wacht op ${source}` : 'Volgen · wacht op een leider';
  }

  // A link that only reads and follows (the band device's own local page, a read-only grant):
  // what this browser would change of the band's data could never reach the band.
  function readOnly() {
    if (client.local) {
      return true;
    }
    const grant = client.records?.get()?.grant;
    return Boolean(grant) && claimsOf(grant)?.writable !== true;
  }

  async function local(path, body) {
    const answer = JSON.parse(
      await client.library.request(path, body, { readOnly: path !== 'state' && readOnly() }),
    );
    if (path !== 'state') {
      client.exchange.soon();
      client.cloudSoon?.();
    }
    return extend(answer);
  }

  async function select(path, body) {
    client.showMode.guardSelection();
    if (publishing) {
      throw new Error('De vorige nummerkeuze wordt nog verwerkt.');
    }
    const answer = await local(path, body);
    publishing = client.showMode
      .publish()
      .catch((error) => client.showError(error.message))
      .finally(() => {
        publishing = null;
      });
    return answer;
  }

  async function samples(path, body) {
    const { bridge, showMode } = client;
    if (!bridge.ready) {
      throw new Error('Verbind eerst de lokale Diredadi-brug voor USB-samples.');
    }
    if (!bridge.features.includes('usb-samples-1')) {
      throw new Error('Werk de Diredadi-app op het brugtoestel bij voor USB-samples.');
    }
    const choice = await showMode.choice();
    const leading = Boolean(choice.claim) && choice.bridge === bridge.target?.id;
    if (path !== `${SAMPLES}status` && !(leading && bridge.writable)) {
      throw new Error(
        'Volgen en Zelf bedienen kunnen geen samples starten; alleen de leider kan dat.',
      );
    }
    return bridge.request(path, {
      ...(isObject(body) ? body : {}),
      expected: leading ? choice.claim : null,
    });
  }

  async function showApi(path, body = {}) {
    if (typeof path !== 'string' || path === '') {
      throw new Error('Onbekende webfunctie.');
    }
    if (path === 'agenda/refresh') {
      if (!client.cloud) {
        throw new Error(NO_ONLINE_AGENDA);
      }
      await client.cloud.refreshAgenda(true);
      return local('state', {});
    }
    if (path.startsWith(SAMPLES)) {
      return samples(path, body);
    }
    if (path === 'cloud/status') {
      return { ...(await cloudStatus()), digest: await client.library.digest() };
    }
    if (path === 'cloud/open_management') {
      // The band agenda's management page of the service origin, in a tab of its own.
      if (!client.openTab(kServiceOrigin + MANAGEMENT_PATH)) {
        throw new Error('Browser kon niet openen');
      }
      return { opened: true };
    }
    if (path.startsWith('cloud/')) {
      if (!client.cloud) {
        throw new Error('Onbekende webfunctie.');
      }
      await client.cloud.configure(path, body);
      return local('state', {});
    }
    if (path === 'sync/now') {
      client.exchange.request().catch(() => {});
      client.cloud?.sync().catch(() => {});
      return {};
    }
    if (path === 'peer/access') {
      return { granted: true };
    }
    if (path === 'peer/status') {
      return network();
    }
    if (path === 'peer/mode') {
      // The page's show-mode choice (and the assistant's follow_song) is this browser's own.
      await client.showMode.set(isObject(body) ? body.mode : null);
      return local('state', {});
    }
    if (path === 'link/set') {
      throw new Error('Gebruik de Sorvane-webapp voor je monitormix.');
    }
    if (path === 'member-profile/cloud' || path === 'member-profile/lan') {
      // The page's profile sync: over the band connection, with this browser's ticket.
      return client.memberProfile.request(path, body);
    }
    if (SELECTION.includes(path)) {
      return select(path, body);
    }
    if (path === 'device/initialize') {
      // The desktop fills in its own name and platform; the browser names itself once.
      const state = JSON.parse(await client.library.request('state'));
      const given = isObject(body) ? body : {};
      return local(path, {
        name: given.name || state.identity?.name || DEFAULT_NAME,
        platform: given.platform || 'Web',
        model: given.model || state.identity?.model || '',
      });
    }
    return local(path, body);
  }

  // A tool of the sibling app (or of this app) for the assistant: in local mode only the
  // ordinary app reaches another app.
  function tool(target, body) {
    if (!client.cross) {
      throw new Error(CROSS_APP_LOCAL);
    }
    return client.cross.request(target, body);
  }

  function onboarding(action, body) {
    if (!client.enrollment) {
      throw new Error('Onbekende webfunctie.');
    }
    return client.enrollment.call(action, body ?? {});
  }

  const commands = {
    show_api: (args) => showApi(args.path, args.body),
    duvo_api: (args) => client.assistant.duvo_api(args),
    duvo_turn: (args) => client.assistant.duvo_turn(args.body, args.onEvent),
    duvo_tool: (args) => tool(args.target, args.body),
    onboarding_api: (args) => onboarding(args.action, args.body),
  };
  return function invoke(command, args = {}) {
    if (!Object.hasOwn(commands, command)) {
      return Promise.reject(new Error('Onbekende webfunctie.'));
    }
    try {
      return Promise.resolve(commands[command](args ?? {}));
    } catch (error) {
      return Promise.reject(error);
    }
  };
}

const CONVERSATION = /^\/conversations\/([^/]{36})(\/.*)?$/;
const CONVERSATION_ACTIONS = {
  '/agenda/prepare': 'duvo/agenda-prepare',
  '/agenda/execute': 'duvo/agenda-execute',
  '/help/prepare': 'duvo/help-prepare',
  '/help/execute': 'duvo/help-execute',
  '/evening': 'duvo/evening',
};

// The bridge path of the assistant's `method` and `path`, as the page's assistant asks them.
export function duvoRoute(method, path) {
  if (method === 'GET' && path === '') {
    return 'duvo/status';
  }
  if (method === 'POST' && path === '/conversations') {
    return 'duvo/open';
  }
  const match = CONVERSATION.exec(typeof path === 'string' ? path : '');
  if (match && !match[2] && (method === 'GET' || method === 'DELETE')) {
    return method === 'GET' ? 'duvo/view' : 'duvo/forget';
  }
  if (match && match[2] && method === 'POST' && CONVERSATION_ACTIONS[match[2]]) {
    return CONVERSATION_ACTIONS[match[2]];
  }
  throw new Error('Niet beschikbaar in de webapp.');
}

// The assistant's command entry of MorvelWeb: a turn streams its events to `channel`
// (onmessage) and closes with "end", or with "failed" {error} when it broke, as the desktop's
// turn does (the call itself then answers null); every other request goes to its bridge path.
export function assistantEntry(bridge) {
  return {
    async duvo_turn(body, channel) {
      const send = (event, data) => channel?.onmessage?.({ event, data });
      let told = false; // The turn's own "error" event already reached the page.
      try {
        await bridge.duvo('duvo/turn', body ?? {}, (event, data) => {
          if (event !== 'end' && event !== 'failed') {
            told ||= event === 'error';
            send(event, data);
          }
        });
      } catch (error) {
        send(told ? 'end' : 'failed', told ? {} : { error: error.message });
        return null;
      }
      send('end', {});
      return null;
    },
    duvo_api({ method, path, body } = {}) {
      let route;
      try {
        route = duvoRoute(method, path);
      } catch (error) {
        return Promise.reject(error);
      }
      return bridge.duvo(route, body ?? {});
    },
  };
}

// Loads the classic script `src`; rejects with a sentence naming it when it is not served.
// Scripts added with async false are fetched side by side and run in the order they were
// added.
function loadScript(doc, src) {
  return new Promise((resolve, reject) => {
    const script = doc.createElement('script');
    script.src = src;
    script.async = false;
    script.onload = () => resolve();
    script.onerror = () => {
      script.remove();
      reject(new Error(`Onderdeel van de pagina ontbreekt: ${src}`));
    };
    doc.head.append(script);
  });
}

// Loads every page script; resolves with their names once all ran, rejects when one of them
// could not be loaded.
export async function loadPageScripts(doc) {
  const names = [...PAGE_HELPERS, ...PAGE_SCRIPTS];
  await Promise.all(names.map((name) => loadScript(doc, `${name}.js`)));
  return names;
}

// The band connection panel: stage, status and errors as text only. A lost connection also
// shows in a bar that stays in view while the panel has scrolled away.
function panel(doc, win) {
  const $ = (id) => doc.getElementById(id);
  let lost = null;
  let panelInView = true;
  const showLost = () => {
    const bar = $('webLost');
    if (bar) {
      bar.textContent = lost ?? '';
      bar.hidden = !lost || panelInView;
    }
  };
  if ($('webPanel') && typeof win?.IntersectionObserver === 'function') {
    new win.IntersectionObserver((entries) => {
      panelInView = entries.some((entry) => entry.isIntersecting);
      showLost();
    }).observe($('webPanel'));
  }
  return {
    stage(stage) {
      if ($('webPanel')) {
        $('webPanel').dataset.stage = stage;
      }
      // Once paired the code is not needed again; a lost link is for everyone to see.
      $('webScan')?.toggleAttribute(
        'hidden',
        stage === 'ready' || win?.MORVEL_LOCAL_SETLIST === true,
      );
      lost = ['offline', 'help', 'expired'].includes(stage) ? STAGE_TEXT[stage] : null;
      showLost();
    },
    status(text) {
      if ($('webStatus')) {
        $('webStatus').textContent = text;
      }
    },
    error(text) {
      const shown = $('webError');
      if (shown) {
        shown.textContent = text ?? '';
        shown.hidden = !text;
      }
    },
    certificate(href) {
      const link = $('webCertificate');
      if (link) {
        link.hidden = !href;
        if (href) {
          link.href = href;
        }
      }
    },
    retry(onClick) {
      const button = $('webRetry');
      if (button) {
        button.hidden = !onClick;
        button.onclick = onClick;
      }
    },
  };
}

// The login form of the panel as the page's part of the band-password login: it resolves
// with what the user typed or chose. Names from the service origin go in as text only.
function loginForm(doc) {
  const $ = (id) => doc.getElementById(id);
  const show = (note, password, names) =>
    new Promise((resolve) => {
      // On a fresh browser the first-run card says that signing in is below it: so it is.
      const card = $('firstLibrary');
      if (card && !card.hidden && $('webLogin').parentNode !== card) {
        card.append($('webLogin'));
      }
      $('webLogin').hidden = false;
      $('webLoginNote').textContent = note ?? '';
      $('webPasswordRow').hidden = !password;
      $('webMemberRow').hidden = !names;
      if (names) {
        $('webMember').replaceChildren(
          ...names.map((name) => {
            const option = doc.createElement('option');
            option.value = name;
            option.textContent = name;
            return option;
          }),
        );
      }
      $('webLogin').onsubmit = (event) => {
        event.preventDefault();
        $('webLogin').hidden = true;
        const typed = password ? $('webPassword').value : $('webMember').value;
        $('webPassword').value = '';
        resolve(typed);
      };
    });
  return {
    password: (sentence) => show(sentence ?? 'Log in met het bandwachtwoord.', true, null),
    member: (names) => show('Kies je naam.', false, names),
  };
}

const STAGE_TEXT = {
  idle: 'Niet verbonden met een bandtoestel',
  connecting: 'Verbinden met het bandtoestel…',
  offline: 'Bandtoestel niet bereikbaar',
  expired: 'Koppelcode verlopen',
  library: 'Bibliotheek ophalen…',
  ready: 'Verbonden met het bandtoestel',
  storage: 'Opslag van de browser niet bereikbaar',
  help: 'Certificaat van het bandtoestel nodig',
};

const START_FAILED =
  'Diredadi-web kon niet starten. Laad de pagina opnieuw; je opgeslagen gegevens blijven bewaard.';

// The sentence a failed start shows: this client's own failures are Dutch sentences (plain
// Errors); a fault of the browser's script engine (a TypeError and the like) is not for the
// user to read and stays in the console.
export function startFailureText(error) {
  return error?.constructor === Error && error.message ? error.message : START_FAILED;
}

// The band access of the panel as a section of the page's settings, where a user looks for
// the logout. Leaves it in the panel on a page without a settings area.
function accessInSettings(doc) {
  const access = doc.getElementById('webAccess');
  const area = doc.getElementById('settingsArea');
  if (!access || !area || access.closest('#settingsArea')) {
    return;
  }
  const section = doc.createElement('details');
  section.id = 'webAccessSection';
  section.className = 'section';
  const summary = doc.createElement('summary');
  summary.textContent = 'Bandtoegang';
  const body = doc.createElement('div');
  body.className = 'section-body';
  body.append(access);
  section.append(summary, body);
  area.append(section);
}

// The screen of a window after a logout: nothing of the band's data stays in view, only what
// happened and the way back in (the app's start, which asks for the login again).
function loggedOutScreen(doc, win) {
  return (message) => {
    const screen = doc.getElementById('webLoggedOut');
    if (!screen) {
      return;
    }
    doc.getElementById('webLoggedOutText').textContent = message;
    doc.getElementById('webLoggedOutAgain').onclick = () =>
      win.location.replace(win.location.pathname);
    screen.hidden = false;
    doc.documentElement.classList.add('web-logged-out');
  };
}

// An online link code from the address (`code`, "#online=…") for a browser that already has
// something to lose: one with another online link, or with band data (a grant or songs). The
// user is asked first (`ask(text)` resolves true to link); a refused or declined code changes
// nothing. A fresh browser is linked at once. Resolves with what happened: "linked",
// "declined", "kept" (the same link) or throws the code's refusal.
export async function offerOnlineCode({ code, cloud, storage, library, records, ask }) {
  const { token } = onlineFragment(code);
  const stored = await storage.get('cloud');
  if (stored?.token === token) {
    return 'kept';
  }
  const songs = JSON.parse(await library.request('state')).songs ?? [];
  const holds = Boolean(stored?.token) || Boolean(records?.get()?.grant) || songs.length > 0;
  if (holds) {
    const text = stored?.token
      ? 'Deze online koppelcode vervangt de online koppeling van deze browser. De nummers en diredadien van die band komen dan bij je bibliotheek. Alleen koppelen als de code van je eigen band komt.'
      : 'Deze online koppelcode koppelt deze browser aan een online bibliotheek. De nummers en diredadien daarvan komen dan bij de gegevens van je band. Alleen koppelen als de code van je eigen band komt.';
    if (!(await ask(text))) {
      return 'declined';
    }
  }
  await cloud.configure('cloud/connect', { code });
  return 'linked';
}

// The panel's question about an online link code: `ask(text)` resolves true for KOPPELEN,
// false for NIET KOPPELEN. Without the panel nothing is linked.
function onlineCodeQuestion(doc) {
  const $ = (id) => doc.getElementById(id);
  return (text) =>
    new Promise((resolve) => {
      const box = $('webOnlineCode');
      if (!box) {
        resolve(false);
        return;
      }
      $('webOnlineCodeText').textContent = text;
      const done = (answer) => () => {
        box.hidden = true;
        resolve(answer);
      };
      $('webOnlineCodeLink').onclick = done(true);
      $('webOnlineCodeClose').onclick = done(false);
      box.hidden = false;
    });
}

// Starts the client in the page `win`. Resolves with the client object (for the page's tests).
export async function startClient(win = globalThis) {
  const doc = win.document;
  const shown = panel(doc, win);
  const timers = win;
  const local = isLocalMode(win);
  const signalAll = (type, detail) => win.dispatchEvent(new win.CustomEvent(type, { detail }));

  let handed = null; // The ticket the local access server took, kept once storage is open.
  if (local && win.location.hash.startsWith('#local=')) {
    try {
      await handOverTicket({
        keep: (ticket) => {
          handed = ticket;
        },
        fragment: win.location.hash,
        replaceAddress: () =>
          win.history.replaceState(null, '', win.location.pathname + win.location.search),
        origin: win.location.origin,
        signal: () => {
          win.localStorage.setItem('morvel-local-session', String(Date.now()));
          signalAll('morvel-local-session', {});
        },
      });
    } catch (error) {
      shown.error(error.message);
    }
  }

  const storage = await Storage.open({ factory: win.indexedDB, timers });
  const logoutOptions = {
    storage,
    local,
    fetch: win.fetch.bind(win),
    timers,
    localStorage: win.localStorage,
    sessionStorage: win.sessionStorage,
    caches: win.caches,
    serviceWorker: win.navigator.serviceWorker,
  };
  // A logout left pending by a closed window is finished before anything else.
  await resumePendingWebLogout(logoutOptions).catch((error) => shown.error(error.message));
  installWebLogout({ win, storage });
  if (handed) {
    await storage
      .update(localTicketKey(SERVICE), () => ({ ticket: handed }))
      .catch((error) => shown.error(error.message));
  }
  const { loadBrowserCore } = await import('./wasm/morvel_browser_core.js');
  const Core = await loadBrowserCore();
  const library = new Library({ storage, Core });
  const identity = local ? null : await browserIdentity(storage);
  const records = local ? null : await grantRecord(storage, `bridge-${SERVICE}`);
  const openSocket = (url) => new win.WebSocket(url);
  const bridge = local
    ? new LocalBridge({
        service: SERVICE,
        origin: win.location.origin,
        fetch: win.fetch.bind(win),
        openSocket,
        timers,
      })
    : new Bridge({
        service: SERVICE,
        identity,
        records,
        openSocket,
        timers,
        deviceName: doc.title,
        fetch: win.fetch.bind(win),
        // The band-password record keeps the directory's list too, for the local discovery.
        onDirectory: (endpoints) =>
          storage
            .update(`web-password-${SERVICE}`, (record) =>
              record ? { ...record, endpoints } : undefined,
            )
            .catch(() => {}),
      });
  const showMode = new ShowMode({ storage, library, bridge });
  const exchange = new ExchangeLoop({ bridge, library, showMode, timers });
  const cloud = local
    ? null
    : new Cloud({ storage, library, Core, records, identity, fetch: win.fetch.bind(win), timers });
  await cloud?.load().catch((error) => shown.error(error.message));
  // Every timer of this window, so that a logout can stop them all at once.
  const intervals = [];
  const every = (run, ms) => intervals.push(win.setInterval(run, ms));
  let cloudDebounce = null;
  const client = {
    storage,
    library,
    bridge,
    showMode,
    exchange,
    records,
    identity,
    local,
    cloud,
    assistant: assistantEntry(bridge),
    cloudStatus: () => (cloud ? cloud.status() : NO_CLOUD),
    // After a local change: one online sync once changes have been quiet for 350 ms.
    cloudSoon: () => {
      if (cloud) {
        win.clearTimeout(cloudDebounce);
        cloudDebounce = win.setTimeout(() => cloud.sync().catch(() => {}), DEBOUNCE_MS);
      }
    },
    // Stops this window's band and online work for good and drops its copies of the grant
    // (a logout): nothing it still runs can write a record again.
    halt: (message) => {
      intervals.forEach((id) => win.clearInterval(id));
      win.clearTimeout(cloudDebounce);
      storage.freeze(message);
      cloud?.suspend(true);
      client.autoFollow?.stop();
      client.mixBridge?.disconnect();
      bridge.disconnect();
      bridge.forget?.();
      records?.drop();
    },
    showError: (text) => shown.error(text),
    // A blocked pop-up gives no tab; the new tab gets no handle on this page.
    openTab: (url) => {
      const tab = win.open(url, '_blank');
      if (!tab) {
        return false;
      }
      tab.opener = null;
      return true;
    },
  };
  // The online library's own line: neither its warnings nor a refused link code are the band
  // connection's, whose status replaces the panel's error line. A refused link code's
  // sentence stays there until the user does something on the page.
  let refusal = null;
  let cloudText = '';
  const cloudLine = (text) => {
    cloudText = text ?? '';
    const line = doc.getElementById('webCloudError');
    if (line) {
      line.textContent = refusal ?? cloudText;
      line.hidden = !line.textContent;
    }
  };
  const refuseCode = (text) => {
    refusal = text;
    cloudLine(cloudText);
    const acted = (event) => {
      if (event.isTrusted) {
        refusal = null;
        cloudLine(cloudText);
        ['pointerdown', 'keydown'].forEach((type) => win.removeEventListener(type, acted, true));
      }
    };
    ['pointerdown', 'keydown'].forEach((type) => win.addEventListener(type, acted, true));
  };
  if (cloud) {
    const onlineCode = win.location.hash.startsWith('#online=') ? win.location.hash : null;
    if (onlineCode) {
      // A credential as well: out of the address at once.
      win.history.replaceState(null, '', win.location.pathname + win.location.search);
      // Only a code of the service origin is stored; another origin is refused before any
      // request. A code that would replace a link or bring another library into band data
      // asks first.
      client.onlineCode = offerOnlineCode({
        code: onlineCode,
        cloud,
        storage,
        library,
        records,
        ask: onlineCodeQuestion(doc),
      }).catch((error) => {
        refuseCode(error.message);
        return 'refused';
      });
    }
    cloud.addEventListener('status', (event) =>
      cloudLine(event.detail.error || event.detail.warning || ''),
    );
    every(() => cloud.sync().catch(() => {}), ONLINE_SYNC_MS);
  }

  // The page reads the state again after the library changed, here or in another window
  // (whose changes come over the channel, which never echoes this window's own).
  let libraryChannel = null;
  try {
    libraryChannel = new win.BroadcastChannel('morvel-library');
    libraryChannel.onmessage = (event) => signalAll('morvel-library', event.data);
  } catch {
    // Without broadcast channels the other windows read at their next exchange.
  }
  library.addEventListener('morvel-library', (event) => {
    signalAll('morvel-library', event.detail);
    libraryChannel?.postMessage(event.detail);
  });
  // A followed song is the page's to show now; it changes the selection, not the library.
  exchange.addEventListener('followed', (event) => {
    // Whose song choice this device follows, as the band device names it (text only).
    const source = doc.getElementById('webSource');
    if (source) {
      source.textContent = `Volgt ${event.detail.name}`;
      source.hidden = false;
    }
    signalAll('morvel-library', { followed: event.detail.source });
  });
  bridge.addEventListener('endpoints', (event) =>
    signalAll('morvel-endpoints-changed', event.detail),
  );
  exchange.addEventListener('status', (event) => shown.error(event.detail.error));
  // Following live begins with an exchange and ends with the connection or 8 s without a
  // position: the page reads its band line again at once, not at the leader's next step.
  let wasLive = false;
  const liveChanged = () => {
    const live = showMode.followingLive();
    if (live !== wasLive) {
      wasLive = live;
      signalAll('morvel-library', {});
    }
  };
  exchange.addEventListener('exchanged', liveChanged);
  bridge.addEventListener('status', liveChanged);
  // The browser knows at once when its network goes: the band device is out of reach now, not
  // after the reply limit; when it is back, the connection is made again at once.
  win.addEventListener('offline', () => bridge.networkChanged?.(false));
  win.addEventListener('online', () => bridge.networkChanged?.(true));
  const retry = () => bridge.reconnect?.().catch(() => {});
  let wasReady = false;
  bridge.addEventListener('status', (event) => {
    // A link that came up or went: the main screen's band line tells it, and the areas that
    // depend on the band device (the assistant's button) look again, however the access came
    // (a pairing code, an admission, a reconnect).
    if (event.detail.ready !== wasReady) {
      wasReady = event.detail.ready;
      signalAll('morvel-library', {});
      signalAll('show-network', {});
    }
    if (client.pairing && ['connecting', 'library'].includes(client.pairing.stage)) {
      return; // The pairing shows its own steps, and how they end.
    }
    shown.stage(event.detail.ready ? 'ready' : 'offline');
    if (!event.detail.ready) {
      doc.getElementById('webSource')?.setAttribute('hidden', '');
      // The band line stops claiming to follow at once; the state read next says the same.
      const banner = doc.getElementById('peerBanner');
      if (banner && !banner.hidden) {
        banner.textContent = STAGE_TEXT.offline;
      }
    }
    shown.status(event.detail.ready ? STAGE_TEXT.ready : STAGE_TEXT.offline);
    shown.error(event.detail.ready ? null : event.detail.error);
    shown.retry(event.detail.ready ? null : retry);
  });
  showMode.addEventListener('morvel-follow-choice', (event) =>
    signalAll('morvel-follow-choice', event.detail),
  );

  client.memberProfile = memberProfile({ bridge, storage, service: SERVICE, local });
  win.morvel = {
    invoke: commandEntry(client),
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
    },
  };
  // The admission through the online service, for the page's onboarding area.
  client.enrollment = local
    ? null
    : new Enrollment({
        storage,
        identity,
        service: SERVICE,
        bridge,
        library,
        title: doc.title,
        fetch: win.fetch.bind(win),
        timers,
      });
  if (!local) {
    // The assistant's tools of both web apps: the mixer app's over its own connection.
    const mixBridge = new Bridge({
      service: 'mix',
      identity,
      records: await grantRecord(storage, 'bridge-mix'),
      openSocket,
      timers,
      deviceName: doc.title,
    });
    client.mixBridge = mixBridge;
    client.cross = createCross({
      storage,
      setlistBridge: bridge,
      mixBridge,
      state: () => client.lastState,
      invoke: (path, body) => win.morvel.invoke('show_api', { path, body }),
      followingLive: () => showMode.followingLive(),
      syncNow: async () => {
        await exchange.request().catch(() => {});
        await cloud?.sync().catch(() => {});
      },
      reconnect: (target) => (target === 'band' ? bridge.reconnect() : cloud?.sync()),
      follow: () => showMode.set('follow'),
    });
  }
  const showLoggedOut = loggedOutScreen(doc, win);
  // The band withdrew this browser's link: said where the member looks, and the band's data
  // and the grant go as in a logout (also when the service origin cannot be reached).
  bridge.addEventListener('revoked', async () => {
    client.halt(WITHDRAWN);
    showLoggedOut(WITHDRAWN);
    try {
      await webLogout({ ...logoutOptions, withdrawn: true });
      showLoggedOut(WITHDRAWN_DONE);
    } catch (error) {
      showLoggedOut(`${WITHDRAWN} ${error.message}`);
    }
  });
  win.addEventListener('morvel-web-logout', (event) => {
    client.halt(event.detail.message);
    shown.error(event.detail.message);
    showLoggedOut(event.detail.message);
    // The window that logged out removed every record; a write this window began before it
    // halted can land after that, so once the logout is complete this window clears again.
    if (event.detail.complete) {
      storage.clear().catch(() => {});
    }
  });
  win.MorvelWeb = Object.freeze({
    client,
    service: SERVICE,
    local,
    enrollment: client.enrollment,
    ...client.assistant,
    cross: client.cross ?? null,
    memberProfile: client.memberProfile,
    // This window stops and forgets the grant before the records go, so that no pass of its
    // own writes them back.
    logout: async () => {
      client.halt(LOGGED_OUT);
      showLoggedOut(LOGGED_OUT);
      try {
        await webLogout(logoutOptions);
      } catch (error) {
        // Still pending: the next start of the app finishes it before anything else.
        showLoggedOut(`${error.message} ${LOGGED_OUT}`);
        throw error;
      }
      showLoggedOut(LOGGED_OUT_DONE);
    },
    // The page's member profile (app.js starts it once the first state is there): the
    // desktop page's profile area, its requests over this client's band connection.
    startMemberProfile: (ctx) => startPageProfile(doc, win, ctx),
  });

  if (!local) {
    const pairing = new PairingFlow({
      storage,
      records,
      bridge,
      library,
      identity,
      service: SERVICE,
    });
    client.pairing = pairing;
    pairing.addEventListener('stage', (event) => {
      shown.stage(event.detail.stage);
      shown.status(STAGE_TEXT[event.detail.stage] ?? STAGE_TEXT.idle);
      shown.error(event.detail.error);
      shown.certificate(event.detail.stage === 'help' ? pairing.certificate : null);
      shown.retry(['offline', 'help'].includes(event.detail.stage) ? () => pairing.resume() : null);
    });
    const fragment = win.location.hash;
    // Once the pairing's stage is known: the admission is offered beside the band password.
    let resumed;
    if (fragment.startsWith('#koppelen=')) {
      // The code is a credential: out of the address (and its history) at once.
      win.history.replaceState(null, '', win.location.pathname + win.location.search);
      client.paired = pairing.start(fragment);
      resumed = client.paired;
    } else {
      resumed = pairing.resume();
      client.paired = resumed.then(async (stage) => {
        // Without a pairing link the band password gives this browser its access, unless an
        // admission brings it first: then the form that waits for the password goes.
        if (stage === 'idle' && !records.get()?.grant) {
          const elsewhere = new Promise((resolve) =>
            win.addEventListener('morvel-access-changed', () => resolve(false), { once: true }),
          );
          try {
            const login = ensureWebAccess({
              storage,
              service: SERVICE,
              identity,
              ask: loginForm(doc),
              fetch: win.fetch.bind(win),
              timers,
              localStorage: win.localStorage,
            });
            if (await Promise.race([login, elsewhere])) {
              signalAll('morvel-access-changed', {});
            }
            await records.reload();
          } catch (error) {
            shown.error(error.message);
          }
          if (accessClaims(records.get(), identity, SERVICE)) {
            doc.getElementById('webLogin')?.toggleAttribute('hidden', true);
          }
        }
        return stage;
      });
    }
    // A scanned pairing link pairs; a scanned online link code links the online library.
    const camera = doc.getElementById('webCamera');
    const scanner =
      camera &&
      new QrScanner({
        doc,
        video: camera,
        onCode: (code) => {
          camera.hidden = true;
          if (code.kind === 'pair') {
            client.paired = pairing.start(code.fragment);
          } else {
            cloud
              .configure('cloud/connect', { code: code.code })
              .catch((error) => refuseCode(error.message));
          }
        },
      });
    doc.getElementById('webScan')?.addEventListener('click', () => {
      camera.hidden = false;
      scanner.start().catch((error) => {
        camera.hidden = true;
        shown.error(error.message);
      });
    });
    // Who this browser is logged in as, a member change and the logout, in the settings.
    client.paired
      .then(() =>
        installAccessSettings({
          doc,
          storage,
          service: SERVICE,
          identity,
          showError: (text) => shown.error(text),
          login: async (options) => {
            await ensureWebAccess({
              storage,
              service: SERVICE,
              identity,
              ask: loginForm(doc),
              fetch: win.fetch.bind(win),
              timers,
              localStorage: win.localStorage,
              ...options,
            });
            await records.reload();
            signalAll('morvel-access-changed', {});
          },
          logout: () => win.MorvelWeb.logout(),
        }),
      )
      .then((settings) => {
        client.accessSettings = settings;
      });
    // Admission through the online service, for a browser without access of its own.
    resumed.then(() => {
      client.admission = installAdmission({
        doc,
        enrollment: client.enrollment,
        showError: (text) => shown.error(text),
        timers,
        wanted: async () =>
          !accessClaims(await storage.get(`bridge-${SERVICE}`), identity, SERVICE),
        admitted: () => signalAll('morvel-access-changed', {}),
      });
    });
    win.addEventListener('morvel-access-changed', () =>
      client.admission?.refresh().catch(() => {}),
    );
    // The mixer web app of the same band on this network, opened in a tab of its own.
    client.paired
      .then(() =>
        offerLocalMix({
          storage,
          fetch: win.fetch.bind(win),
          timers,
          offer: (url) => {
            doc.getElementById('webMixOpen').onclick = () => win.open(url, '_blank', 'noopener');
            doc.getElementById('webMix').hidden = false;
          },
        }),
      )
      .catch(() => {});
    const renewal = {};
    const renew = () =>
      renewWebAccess({
        storage,
        service: SERVICE,
        identity,
        state: renewal,
        fetch: win.fetch.bind(win),
        timers,
        localStorage: win.localStorage,
      })
        .then(async (renewed) => {
          if (renewed) {
            await records.reload();
            await client.accessSettings?.refresh();
          }
        })
        .catch((error) => shown.error(error.message));
    win.addEventListener('online', renew);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') {
        renew();
      }
    });
    client.paired.then(renew);
    // Band devices on this network: the page moves to local mode on one that proves itself.
    const autoFollow = new AutoFollow({
      storage,
      service: SERVICE,
      sessionStorage: win.sessionStorage,
      fetch: win.fetch.bind(win),
      timers,
      page: {
        hidden: () => doc.hidden,
        idle: () => Boolean(win.MorvelActivity?.sleeping),
        connected: () => bridge.ready,
        move: (url) => win.location.assign(url),
      },
    });
    client.autoFollow = autoFollow;
    client.paired.then(() => autoFollow.start());
    win.addEventListener('morvel-wake', () => autoFollow.wake());
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') {
        autoFollow.wake();
      }
    });
    // The offline web app's worker; a new version waits while the page's panel is open.
    manageAppUpdates({
      busy: () => Boolean(doc.querySelector('#panel:not([hidden])')),
      offer: (text, button, act) => {
        doc.getElementById('webUpdateText').textContent = text;
        doc.getElementById('webUpdateButton').textContent = button;
        doc.getElementById('webUpdateButton').onclick = act;
        doc.getElementById('webUpdate').hidden = false;
      },
    });
    // A new grant in another window: this connection's grant is no longer the stored one.
    win.addEventListener('storage', async (event) => {
      if (event.key === `morvel-access-${SERVICE}`) {
        await records.reload();
        bridge.fail(
          'De toegang is in een ander venster vernieuwd. De bandverbinding wordt opnieuw gemaakt.',
        );
        signalAll('morvel-access-changed', {});
      }
    });
  } else {
    doc.getElementById('webScan')?.setAttribute('hidden', ''); // The band device's own page needs no code.
    // The band device's page holds band data too: its logout, in the settings.
    installAccessSettings({
      doc,
      storage,
      service: SERVICE,
      identity: null,
      local: true,
      showError: (text) => shown.error(text),
      login: async () => {},
      logout: () => win.MorvelWeb.logout(),
    }).then((settings) => {
      client.accessSettings = settings;
    });
    win.addEventListener('storage', (event) => {
      if (event.key === 'morvel-local-session') {
        bridge.sessionChanged();
      }
    });
  }

  // The 0.5 s tick: reconnect when the connection is down, exchange on time.
  const tick = () => {
    liveChanged();
    const pairingBusy = client.pairing && ['connecting', 'library'].includes(client.pairing.stage);
    if (
      !bridge.ready &&
      !pairingBusy &&
      typeof bridge.reconnect === 'function' &&
      !win.MorvelActivity?.sleeping
    ) {
      bridge.reconnect().catch(() => {});
    }
    exchange.tick();
  };
  every(tick, TICK_MS);

  // Trusted input touches the band device's idle guard, at most every 15 s.
  let touchedAt = -Infinity;
  const touch = (event) => {
    if (!event.isTrusted || !bridge.ready || Date.now() - touchedAt < TOUCH_MS) {
      return;
    }
    touchedAt = Date.now();
    bridge.request('activity/touch', {}).catch(() => {});
  };
  for (const type of ['pointerdown', 'touchstart', 'keydown', 'wheel']) {
    win.addEventListener(type, touch, { passive: true, capture: true });
  }
  // A hidden page ends its streams and closes its socket; back in front it connects and
  // exchanges at once.
  doc.addEventListener('visibilitychange', () => {
    const hidden = doc.visibilityState === 'hidden';
    bridge.suspend?.(hidden || Boolean(win.MorvelActivity?.sleeping));
    if (!hidden) {
      exchange.request().catch(() => {});
    }
  });
  win.addEventListener('morvel-idle', () => {
    bridge.suspend?.(true);
    cloud?.suspend(true);
  });
  win.addEventListener('morvel-wake', () => {
    if (win.MorvelActivity?.sleeping) {
      return; // Still idle: only the user's own return wakes the band and online work.
    }
    bridge.suspend?.(false);
    cloud?.suspend(false);
  });

  accessInSettings(doc);
  client.scripts = await loadPageScripts(doc);
  return client;
}

// The page's member profile: the desktop page's own modules (served beside the client), with
// the page's action wrapper and display preferences. Resolves with the started profile.
async function startPageProfile(doc, win, ctx) {
  if (!win.MorvelMemberProfile) {
    await loadScript(doc, 'member-profile.js');
  }
  if (!win.MorvelMemberProfileUi) {
    await loadScript(doc, 'member-profile-ui.js');
  }
  const preferences = win.MorvelSetlistPreferences;
  let storage = null;
  try {
    storage = win.localStorage;
  } catch {
    storage = null;
  }
  const profile = win.MorvelMemberProfileUi.create({
    api: ctx.api,
    errorText: ctx.errorText,
    storage,
    preferences: () => preferences.profile(),
    apply: (section, member) => preferences.applyProfile(section, member),
  });
  profile.start();
  return profile;
}

if (typeof window !== 'undefined' && window.document && !window.MORVEL_CLIENT_MANUAL_START) {
  window.MorvelWebStarted = startClient(window).catch((error) => {
    console.error(error);
    const shown = window.document.getElementById('webError');
    if (shown) {
      shown.textContent = startFailureText(error);
      shown.hidden = false;
    }
  });
}
