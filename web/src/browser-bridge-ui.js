// The web apps on the band wifi ("Webapps op de bandwifi"), a section of the settings area:
// the switch "Beschikbaar voor de webapps" ("bridge/enable"), the state line and the paired web
// devices, from "bridge/status" (every 3000 ms while the page is visible, when the section
// opens, when the page becomes visible and when the band access changes). Names of devices and
// members, and the bridge's sentences, go in as text. Beside the switch a line says what on
// and off mean; a change made with the switch is told in a notice; a member known on this
// device whose web apps still wait for the band password is told where to give it.
//
// Installs `initWebBridge` (also a node module with its texts, for the page's unit tests).
(function (root) {
  'use strict';

  const POLL_MS = 3000;
  // The band's setlist web app at the service origin; on the desktop the window hands it to
  // the user's browser.
  const WEB_APP = 'https://app.morvel.nl/apps/diredadi/';
  const OFF = 'Webverbinding staat uit.';
  const SIGN_IN =
    'Meld deze app aan met het bandwachtwoord. De webverbinding wordt daarna automatisch ingericht.';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // The state line for a bridge status.
  function stateText(status) {
    if (!isObject(status) || status.enabled !== true) {
      return OFF;
    }
    if (typeof status.error === 'string' && status.error !== '') {
      return status.error;
    }
    if (status.ready === true) {
      const clients = Number.isInteger(status.clients) ? status.clients : 0;
      return `Gereed · ${clients} webapparaten verbonden`;
    }
    return SIGN_IN;
  }

  // The line beside the switch: what its state means now.
  function switchText(on) {
    return on
      ? 'Aan: bandleden kunnen met de webapp verbinden. Uitzetten sluit de webverbinding.'
      : 'Uit: de webapps kunnen dit toestel niet bereiken. Aanzetten opent de webverbinding.';
  }

  // The notice after the switch changed the state.
  function changeNotice(on) {
    return on
      ? 'De webverbinding staat nu aan.'
      : 'De webverbinding staat nu uit. Zet de schakelaar weer aan om de webapps toe te laten.';
  }

  // The next step while the bridge waits for the band sign-in although `member` is known on
  // this device (a member is not a band sign-in); '' otherwise.
  function nextStep(status, member) {
    if (typeof member !== 'string' || member === '' || stateText(status) !== SIGN_IN) {
      return '';
    }
    return (
      `${member} is bekend op dit toestel, maar de webapps hebben ook de aanmelding met het ` +
      'bandwachtwoord nodig: kies HERSTEL BANDVERBINDING bij Bandtoegang en vul het bandwachtwoord in.'
    );
  }

  // The paired web devices that are not revoked, as "name · member".
  function deviceLines(status) {
    const devices = isObject(status) && Array.isArray(status.devices) ? status.devices : [];
    return devices
      .filter((device) => isObject(device) && device.revoked !== true)
      .map((device) => {
        const name =
          typeof device.name === 'string' && device.name !== '' ? device.name : 'Webapparaat';
        return typeof device.member === 'string' && device.member !== ''
          ? `${name} · ${device.member}`
          : name;
      });
  }

  if (typeof module === 'object' && module.exports) {
    module.exports = { stateText, switchText, changeNotice, nextStep, deviceLines };
    return;
  }

  const doc = root.document;

  function initWebBridge(ctx) {
    const area = doc.getElementById('settingsArea');
    if (!area || !root.MorvelDom) {
      return null;
    }
    const { h } = root.MorvelDom;
    const enabled = h('input', { id: 'bridgeEnabled', type: 'checkbox' });
    const switchState = h('p', {
      id: 'bridgeSwitchState',
      className: 'muted-line',
      text: switchText(false),
    });
    const state = h('p', { id: 'bridgeState', className: 'muted-line', text: OFF });
    const next = h('p', { id: 'bridgeNext', className: 'muted-line', hidden: true });
    const notice = h('p', {
      id: 'bridgeNotice',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const devices = h('ul', { id: 'bridgeDevices', className: 'bridge-devices' });
    const result = h('p', {
      id: 'bridgeResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const section = h('details', { id: 'bridgeSection', className: 'section' }, [
      h('summary', { text: 'Webapps op de bandwifi' }),
      h('div', { className: 'section-body' }, [
        h('label', { className: 'check' }, [
          enabled,
          h('span', { text: 'Beschikbaar voor de webapps' }),
        ]),
        switchState,
        notice,
        state,
        next,
        devices,
        h('p', { className: 'muted-line' }, [
          'Bandleden openen de ',
          h('a', {
            id: 'bridgeWebApp',
            href: WEB_APP,
            target: '_blank',
            rel: 'noopener',
            text: 'Diredadi-webapp',
          }),
          ' op app.morvel.nl; op de bandwifi verbindt die met dit toestel.',
        ]),
        result,
      ]),
    ]);
    area.append(section);

    let status = null;
    let asking = false;
    let changing = false;
    let wanted = false; // The state asked for while a change is under way.

    function show() {
      const on = changing ? wanted : isObject(status) && status.enabled === true;
      enabled.checked = on;
      enabled.disabled = changing || ctx.data() === null;
      switchState.textContent = switchText(on);
      state.textContent = stateText(status);
      const access = root.MorvelBandAccess;
      next.textContent = nextStep(status, access ? access.member() : null);
      next.hidden = next.textContent === '';
      const lines = deviceLines(status);
      devices.replaceChildren(...lines.map((line) => h('li', { text: line })));
      devices.hidden = lines.length === 0;
    }

    async function poll() {
      if (asking || changing || doc.hidden || ctx.data() === null) {
        return;
      }
      asking = true;
      try {
        status = await ctx.api('bridge/status', {});
        result.textContent = '';
      } catch (error) {
        result.textContent = root.MorvelNative.errorText(error);
      } finally {
        asking = false;
        show();
      }
    }

    enabled.addEventListener('change', async () => {
      const before = isObject(status) && status.enabled === true;
      wanted = enabled.checked;
      changing = true;
      notice.textContent = '';
      show();
      try {
        const answer = await ctx.action('bridge/enable', { enabled: wanted }, { quiet: true });
        if (isObject(answer) && typeof answer.enabled === 'boolean') {
          status = answer;
        }
        const after = isObject(status) && status.enabled === true;
        notice.textContent = after !== before ? changeNotice(after) : '';
        result.textContent = '';
      } catch (error) {
        result.textContent = root.MorvelNative.errorText(error);
      } finally {
        changing = false;
      }
      show();
      poll();
    });
    section.addEventListener('toggle', () => {
      if (section.open) {
        poll();
      }
    });
    doc.addEventListener('visibilitychange', () => {
      if (!doc.hidden) {
        poll();
      }
    });
    root.addEventListener('morvel-access-changed', poll);
    root.setInterval(poll, POLL_MS);

    let started = false;
    return {
      render(data) {
        if (data && !started) {
          started = true;
          poll();
        }
        show();
      },
    };
  }

  root.initWebBridge = initWebBridge;
})(typeof window !== 'undefined' ? window : globalThis);
