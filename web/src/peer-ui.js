// The band network part of the settings area ("Nummerkeuze en bandwifi") and what it shows on
// the main screen: the banner with the show mode, the leader notices, the device list, the
// mode choice, joining and making a band code, showing and forgetting it.
//
// Installs `initPeerControls`. The peer status comes from "peer/status", asked every 1500 ms
// while the band network is on; a poll that finds the leadership, the cue owner, the follow
// settings, live following, the digest or the position changed reads the whole state again.
// Names of other devices are outside data: they are always inserted as text.
(function (root) {
  'use strict';

  const POLL_MS = 1500;
  const NOTICE_MS = 8000;
  const SAVED = 'Nummerkeuze opgeslagen.';
  const MODES = [
    ['self', 'Zelf bedienen · alleen dit toestel'],
    ['follow', 'Volgen · automatisch'],
  ];

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  const FOLLOWER_TAP =
    'Dit toestel volgt de nummerkeuze van de bandleider. Kies Zelf bedienen bij ' +
    'Nummerkeuze en bandwifi om zelf een nummer te kiezen.';
  const NO_LEADER_HINT = 'tik MIJ VOLGEN op het toestel dat de nummers kiest';
  // Marks a control closed while following live, so that only those open again.
  const FOLLOW_CLOSED = 'data-follow-closed';
  // What the link says when every device it reaches refuses this device's band code.
  const WRONG_CODE = 'Bandcode klopt niet of verbinding beschadigd';
  const WRONG_CODE_WAY = 'controleer de bandcode bij Nummerkeuze en bandwifi';
  const WRONG_CODE_HINT =
    'De andere apparaten herkennen de bandcode van dit apparaat niet. Vergelijk hem met TOON ' +
    'BANDCODE op een bandapparaat; klopt hij niet, kies ONTKOPPELEN en koppel opnieuw met de ' +
    'juiste bandcode.';

  function peersOf(status) {
    return isObject(status) && Array.isArray(status.peers) ? status.peers.filter(isObject) : [];
  }

  function nameOf(status, id) {
    const peer = peersOf(status).find((entry) => entry.id === id);
    return peer && typeof peer.name === 'string' && peer.name !== '' ? peer.name : null;
  }

  // ===================================================================================
  // Pure helpers: what the band area shows for a peer status ("network" of the state).
  // ===================================================================================

  // Whether the link finds this device's band code refused by every device it reaches.
  function codeRefused(status) {
    return isObject(status) && status.error === WRONG_CODE;
  }

  function following(status) {
    return isObject(status) && (typeof status.follow === 'string' || status.auto_follow === true);
  }

  // The banner and state line.
  function bannerText(status) {
    if (!isObject(status)) {
      return '';
    }
    if (typeof status.banner === 'string') {
      return status.banner; // A host without a band network of its own says its own state.
    }
    let text;
    if (!status.enabled) {
      text = 'Onderlinge verbinding uit';
    } else if (following(status)) {
      const leader = typeof status.follow === 'string' ? nameOf(status, status.follow) : null;
      if (status.following_live) {
        text = `Volgt ${leader || 'de bandleider'}`;
      } else {
        // Without a leader, what makes one: the leading device's own button.
        text = leader
          ? `Volgen · wacht op ${leader}`
          : `Volgen · wacht op een leider · ${NO_LEADER_HINT}`;
      }
    } else if (status.publish) {
      text = 'Jij kiest · de band volgt jou';
    } else if (status.private_browse) {
      text = 'Zelf bedienen · alleen op dit toestel';
    } else {
      const online = peersOf(status).filter((peer) => peer.online === true).length;
      text =
        online > 0
          ? `Bibliotheek gekoppeld · ${online} ${online === 1 ? 'apparaat' : 'apparaten'}`
          : 'Wacht op een ander apparaat';
    }
    if (typeof status.error === 'string' && status.error !== '') {
      text += ` · ${status.error}`;
    }
    if (codeRefused(status)) {
      text += ` · ${WRONG_CODE_WAY}`;
    }
    return text;
  }

  // The notice when the leadership changed from `before` to `status.leadership`, or null.
  function leaderNotice(before, status) {
    if (!isObject(status) || !isObject(status.leadership)) {
      return null;
    }
    if (JSON.stringify(before) === JSON.stringify(status.leadership)) {
      return null;
    }
    const leader = status.leadership.leader;
    if (leader === status.id) {
      // A device that follows leads nobody, whatever the clock still says.
      return following(status) ? null : 'Jij bent nu de leider. De band volgt jouw nummerkeuze.';
    }
    const name = nameOf(status, leader);
    if (status.follow === leader && name) {
      return `Je volgt nu ${name}.`;
    }
    return 'Er is een nieuwe bandleider.';
  }

  // The device list: this device first, then every other one; each {name, line}.
  function deviceRows(status) {
    if (!isObject(status)) {
      return [];
    }
    let own = 'Dit toestel · app actief';
    if (!status.enabled) {
      own += ' · onderlinge verbinding uit';
    } else if (status.publish) {
      own += ' · deelt nummerkeuze';
    }
    const rows = [{ name: typeof status.name === 'string' ? status.name : '', line: own }];
    for (const peer of peersOf(status)) {
      let line = peer.online === true ? 'Verbonden' : 'Offline';
      if (peer.publish === true) {
        line += ' · deelt nummerkeuze';
      }
      if (typeof peer.error === 'string' && peer.error !== '') {
        line += ` · ${peer.error}`;
      }
      rows.push({ name: typeof peer.name === 'string' ? peer.name : '', line });
    }
    return rows;
  }

  // The mode the choice shows: "lead" while this device leads.
  function modeOf(status) {
    if (!isObject(status)) {
      return 'self';
    }
    if (status.publish) {
      return 'lead';
    }
    return following(status) ? 'follow' : 'self';
  }

  // Whether a polled status differs from the snapshot's in what the whole state depends on.
  function needsState(polled, shown) {
    if (!isObject(polled)) {
      return false;
    }
    const keys = [
      'leadership',
      'cue_owner',
      'follow',
      'auto_follow',
      'following_live',
      'digest',
      'position',
    ];
    const base = isObject(shown) ? shown : {};
    return keys.some((key) => JSON.stringify(polled[key]) !== JSON.stringify(base[key]));
  }

  // The body of "peer/join" from the form.
  function joinBody(form) {
    const body = {
      name: form.name.trim() === '' ? 'Mijn apparaat' : form.name.trim(),
      code: form.code.trim(),
    };
    if (form.seed.trim() !== '') {
      body.seeds = [form.seed.trim()];
    }
    return body;
  }

  const helpers = {
    bannerText,
    codeRefused,
    leaderNotice,
    deviceRows,
    modeOf,
    needsState,
    joinBody,
    WRONG_CODE_HINT,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The area
  // ===================================================================================

  const doc = root.document;

  function initPeerControls(ctx) {
    const area = doc.getElementById('settingsArea');
    const midi = root.MorvelMidi;
    if (!area || !midi) {
      return null;
    }
    const { h, button, input, field, section, unchanged } = midi.kit;
    const $ = (id) => doc.getElementById(id);
    let polled = null; // The last status the poll brought, for the device list.
    let pollEpoch = 0;
    let polling = false;
    let lastLeadership; // undefined until the first status: no notice at start.
    let noticeTimer = null;

    const stateLine = h('p', { id: 'peerState', className: 'state-line' });
    const result = h('p', {
      id: 'peerResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const say = (text) => {
      result.textContent = text || '';
    };
    const devices = h('ul', { id: 'peerDevices', className: 'row-list' });
    const mode = h('select', { id: 'peerMode' });
    const lead = button('peerLead', 'MIJ VOLGEN', 'primary');
    const search = button('peerSearch', 'OPNIEUW ZOEKEN');
    const modeRow = h('div', { id: 'peerModeRow' }, [
      field('Nummerkeuze', mode),
      h('div', { className: 'button-row' }, [lead, search]),
    ]);

    const joinName = input('peerJoinName', { maxLength: 40, placeholder: 'Naam van dit apparaat' });
    const joinCode = input('peerJoinCode', { placeholder: 'morvel-peer-1:…' });
    const joinSeed = input('peerJoinSeed', { inputMode: 'decimal', placeholder: '192.168.1.20' });
    const join = button('peerJoin', 'KOPPELEN', 'primary');
    const create = button('peerCreate', 'NIEUWE BANDCODE');
    const joinForm = h('div', { id: 'peerJoinForm' }, [
      field('Apparaatnaam', joinName),
      field('Bandcode', joinCode),
      field('Adres van een bandapparaat (optioneel)', joinSeed),
      h('div', { className: 'button-row' }, [join, create]),
    ]);

    const showCode = button('peerShowCode', 'TOON BANDCODE');
    const codeText = h('p', { id: 'peerCodeText', className: 'code-line', hidden: true });
    const copyCode = button('peerCopyCode', 'KOPIEER CODE');
    copyCode.hidden = true;
    const forget = button('peerForget', 'ONTKOPPELEN', 'danger');
    const forgetQuestion = midi.kit.question('peerForgetQuestion', 'ONTKOPPELEN');
    const codeHint = h('p', {
      id: 'peerCodeHint',
      className: 'muted-line',
      text: WRONG_CODE_HINT,
      hidden: true,
    });
    const linked = h('div', { id: 'peerLinked', hidden: true }, [
      codeHint,
      h('div', { className: 'button-row' }, [showCode, copyCode, forget]),
      codeText,
      forgetQuestion.element,
    ]);

    const peerSection = section('Nummerkeuze en bandwifi', 'peerSection', [
      stateLine,
      devices,
      modeRow,
      joinForm,
      linked,
      result,
    ]);
    area.append(peerSection);

    const network = () => {
      const data = ctx.data();
      return data && isObject(data.network) ? data.network : null;
    };
    const shown = () => polled || network();
    // The device identity's name, which the band sees; the join form's name field may change
    // the band settings' name.
    const deviceName = () => {
      const data = ctx.data();
      return data && isObject(data.identity) && typeof data.identity.name === 'string'
        ? data.identity.name
        : '';
    };

    async function act(path, body) {
      pollEpoch += 1; // A poll that started before this change says nothing about after it.
      return ctx.action(path, body, { quiet: true });
    }

    mode.addEventListener('change', async () => {
      const chosen = mode.value;
      try {
        const answer = await act('peer/mode', { mode: chosen });
        if (answer !== undefined) {
          polled = null;
          say(SAVED);
        }
      } catch (error) {
        say(String(error));
      }
      render(ctx.data()); // On a refusal the choice returns to the device's mode.
    });
    lead.addEventListener('click', async () => {
      try {
        if ((await act('peer/mode', { mode: 'lead' })) !== undefined) {
          polled = null;
          say(SAVED);
        }
      } catch (error) {
        say(String(error));
      }
    });
    search.addEventListener('click', async () => {
      try {
        await ctx.api('sync/now', {});
      } catch (ignored) {
        // The worker dials again on its own; the refresh shows what it found.
      }
      await ctx.refresh();
    });
    join.addEventListener('click', async () => {
      try {
        const body = joinBody({
          name: joinName.value || deviceName(),
          code: joinCode.value,
          seed: joinSeed.value,
        });
        if ((await act('peer/join', body)) !== undefined) {
          joinCode.value = '';
          polled = null;
          say('Gekoppeld met de band.');
        }
      } catch (error) {
        say(String(error));
      }
    });
    create.addEventListener('click', async () => {
      try {
        const name = joinBody({ name: joinName.value || deviceName(), code: '', seed: '' }).name;
        if ((await act('peer/create', { name })) !== undefined) {
          polled = null;
          say('Nieuwe bandcode gemaakt. Deel de code met de andere bandapparaten.');
        }
      } catch (error) {
        say(String(error));
      }
    });
    showCode.addEventListener('click', async () => {
      try {
        const answer = await ctx.api('peer/code', {});
        codeText.textContent =
          isObject(answer) && typeof answer.code === 'string' ? answer.code : '';
        codeText.hidden = codeText.textContent === '';
        copyCode.hidden = codeText.hidden;
      } catch (error) {
        say(String(error));
      }
    });
    copyCode.addEventListener('click', async () => {
      const clipboard = root.navigator && root.navigator.clipboard;
      try {
        await clipboard.writeText(codeText.textContent);
        say('Bandcode gekopieerd.');
      } catch (ignored) {
        say('Kopiëren lukt niet; selecteer de code en kopieer die zelf.');
      }
    });
    forget.addEventListener('click', () => {
      forgetQuestion.ask(
        'Dit apparaat ontkoppelen van de band? De bibliotheek blijft op dit apparaat staan.',
        async () => {
          try {
            if ((await act('peer/forget', {})) !== undefined) {
              codeText.textContent = '';
              codeText.hidden = true;
              copyCode.hidden = true;
              polled = null;
              say('Ontkoppeld.');
            }
          } catch (error) {
            say(String(error));
          }
        },
      );
    });

    function showNotice(text) {
      const notice = $('peerLeaderNotice');
      if (!notice) {
        return;
      }
      notice.textContent = text;
      notice.hidden = false;
      root.clearTimeout(noticeTimer);
      noticeTimer = root.setTimeout(() => {
        notice.hidden = true;
      }, NOTICE_MS);
    }

    // A tap on the song list or the previous and next buttons while the leader chooses says
    // why nothing happens and what would change it (the disabled controls let the tap through
    // to the list and the transport row).
    for (const closed of [$('songs'), doc.querySelector('#now .transport')]) {
      closed?.addEventListener('pointerdown', (event) => {
        const status = shown();
        if (event.isPrimary && isObject(status) && status.following_live === true) {
          ctx.notice(FOLLOWER_TAP);
        }
      });
    }

    function renderMainScreen(status) {
      const banner = $('peerBanner');
      if (banner) {
        const configured =
          isObject(status) && (status.configured === true || status.enabled === true);
        banner.textContent = configured ? bannerText(status) : '';
        banner.hidden = !configured;
      }
      // While a live leader chooses, this device's own song choice is closed; once following
      // is not live (no leader, the band out of reach) it opens again. Only what was closed
      // here opens: a row of a missing song stays as the list drew it.
      const live = isObject(status) && status.following_live === true;
      doc.body.classList.toggle('following-live', live);
      // Only then: the search goes through every song's row, at every render.
      if (live) {
        for (const control of doc.querySelectorAll('#songs button, #setSelect')) {
          if (!control.disabled) {
            control.disabled = true;
            control.setAttribute(FOLLOW_CLOSED, '');
          }
        }
        // The step buttons the page sets at every render itself.
        for (const control of doc.querySelectorAll('#previous, #next')) {
          control.disabled = true;
        }
      } else if (!ctx.busy()) {
        // While an action runs the page holds its own lock; the render after it opens them.
        for (const control of doc.querySelectorAll(`[${FOLLOW_CLOSED}]`)) {
          control.removeAttribute(FOLLOW_CLOSED);
          control.disabled = false;
        }
      }
      const grant = $('peerGrantAccess');
      if (grant) {
        grant.hidden = true; // The desktop asks nobody for local network access.
      }
    }

    function render(data) {
      const status = shown();
      const base = data && isObject(data.network) ? data.network : null;
      if (base) {
        const notice = lastLeadership === undefined ? null : leaderNotice(lastLeadership, base);
        lastLeadership = base.leadership === undefined ? null : base.leadership;
        if (notice) {
          showNotice(notice);
        }
      }
      renderMainScreen(status);
      stateLine.textContent = bannerText(status);
      const rows = deviceRows(status);
      if (!unchanged(devices, rows)) {
        devices.replaceChildren(
          ...rows.map((row) =>
            h('li', { className: 'row-item peer-device' }, [
              h('span', { className: 'row-text peer-name', text: row.name }),
              h('span', { className: 'muted-line peer-line', text: row.line }),
            ]),
          ),
        );
      }
      const configured = isObject(status) && status.configured === true;
      joinForm.hidden = configured;
      linked.hidden = !configured;
      codeHint.hidden = !(configured && codeRefused(status));
      modeRow.hidden = !configured;
      const current = modeOf(status);
      const options = current === 'lead' ? [...MODES, ['lead', 'Mij volgen']] : MODES;
      midi.kit.fillSelect(mode, options);
      mode.value = current;
      lead.textContent = current === 'lead' ? 'JIJ BENT DE LEIDER' : 'MIJ VOLGEN';
      if (!configured) {
        codeText.hidden = true;
        copyCode.hidden = true;
      }
    }

    async function poll() {
      const status = network();
      if (polling || ctx.busy() || !status || status.enabled !== true || doc.hidden) {
        return;
      }
      polling = true;
      const epoch = pollEpoch;
      try {
        const answer = await ctx.api('peer/status', {});
        if (epoch !== pollEpoch || !isObject(answer)) {
          return;
        }
        polled = answer;
        if (needsState(answer, network())) {
          await ctx.refresh();
        } else {
          ctx.render();
        }
      } catch (ignored) {
        // The next poll tries again; the state keeps what it showed.
      } finally {
        polling = false;
      }
    }
    root.setInterval(poll, POLL_MS);

    let shownNetwork = null;
    return {
      render(data) {
        // A fresh state is newer than any poll before it.
        const current = data && isObject(data.network) ? data.network : null;
        if (current !== shownNetwork) {
          shownNetwork = current;
          polled = null;
        }
        render(data);
      },
    };
  }

  root.initPeerControls = initPeerControls;
})(typeof window !== 'undefined' ? window : globalThis);
