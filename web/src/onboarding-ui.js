// The band sign-in ("Aanmelden bij MORVEL"): a member of the band's fixed roster signs this
// device in with the band password, and once signed in "Bandtoegang" repairs the band link or
// changes the fixed member ("WIE BEN IK"). The sign-in stands in the first-run section while
// the library is empty, else in the settings area.
//
// Installs `MorvelBandAccess` (the signed-in member; every change of it is told to the page as
// the event "morvel-access-changed" with {member} in its detail) and `initOnboarding`, the
// area. Native code is reached through the page command `onboarding_api` with the actions
// "local-status", "login" and "identity-change".
(function (root) {
  'use strict';

  const ROSTER = ['Harlo', 'Telvi', 'Ravik', 'Orik-Joss', 'Varnel'];
  const ACCESS_EVENT = 'morvel-access-changed';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // ===================================================================================
  // Pure helpers
  // ===================================================================================

  // The member a "local-status" or login answer names, or null.
  function memberOf(answer) {
    return isObject(answer) && typeof answer.member === 'string' && ROSTER.includes(answer.member)
      ? answer.member
      : null;
  }

  // The line that tells how this device is signed in; '' while it is not.
  function accessLine(status) {
    const member = memberOf(status);
    if (member !== null) {
      return `Aangemeld als ${member}. Je toegang blijft bij updates bewaard.`;
    }
    if (isObject(status) && status.configured === true && status.complete === true) {
      return 'Aangemeld. Je toegang en gegevens blijven op dit toestel bewaard.';
    }
    return '';
  }

  // The body of a sign-in, or the sentence that stops it before anything is sent. `mode`:
  // "login" (also the repair, with the member fixed) or "identity-change" from `previous`.
  function signInRequest(mode, member, password, previous) {
    if (!ROSTER.includes(member)) {
      return { error: 'Kies je naam.' };
    }
    if (mode === 'identity-change') {
      return {
        action: 'identity-change',
        body: { member, password, confirm: true, expected_member: previous },
      };
    }
    return { action: 'login', body: { member, password } };
  }

  // The signed-in member, as the page shares it: set() tells a change to `emit` only.
  function createAccess(emit) {
    let member = null;
    return {
      member: () => member,
      set(next) {
        const value = ROSTER.includes(next) ? next : null;
        if (value === member) {
          return false;
        }
        member = value;
        emit({ member });
        return true;
      },
    };
  }

  const helpers = { ROSTER, ACCESS_EVENT, memberOf, accessLine, signInRequest, createAccess };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The area
  // ===================================================================================

  const doc = root.document;
  const access = createAccess((detail) => {
    root.dispatchEvent(new root.CustomEvent(ACCESS_EVENT, { detail }));
  });
  root.MorvelBandAccess = Object.freeze({ member: access.member, EVENT: ACCESS_EVENT });

  function initOnboarding(ctx) {
    const first = doc.getElementById('firstLibrary');
    const settings = doc.getElementById('settingsArea');
    const dom = root.MorvelDom;
    if (!settings || !dom || !ctx || typeof ctx.invoke !== 'function') {
      return null;
    }
    const { h, button } = dom;
    const call = (action, body) => ctx.invoke('onboarding_api', { action, body });
    const errorText = (error) =>
      typeof error === 'string' ? error : String((error && error.message) || error);

    const memberSelect = h('select', { id: 'signInMember' }, [
      h('option', { value: '', text: 'Kies je naam' }),
      ...ROSTER.map((name) => h('option', { value: name, text: name })),
    ]);
    const password = h('input', {
      type: 'password',
      id: 'signInPassword',
      autocomplete: 'off',
      spellcheck: false,
      attrs: { 'aria-label': 'Bandwachtwoord', placeholder: 'Bandwachtwoord' },
    });
    const submit = button('signInSubmit', 'AANMELDEN');
    const cancel = button('signInCancel', 'ANNULEREN');
    const result = h('p', {
      id: 'signInResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const form = h('div', { id: 'signInForm', className: 'sign-in-form' }, [
      h('label', { className: 'field' }, [
        h('span', { className: 'field-label', text: 'Naam' }),
        memberSelect,
      ]),
      h('label', { className: 'field' }, [
        h('span', { className: 'field-label', text: 'Bandwachtwoord' }),
        password,
      ]),
      h('div', { className: 'button-row' }, [submit, cancel]),
    ]);
    const line = h('p', { id: 'signInState', className: 'muted-line' });
    const repair = button('accessRepair', 'HERSTEL BANDVERBINDING');
    const whoAmI = button('accessWhoAmI', 'WIE BEN IK');
    const accessRow = h('div', { id: 'bandAccess', className: 'band-access' }, [
      h('h3', { text: 'Bandtoegang' }),
      h('div', { className: 'button-row' }, [repair, whoAmI]),
    ]);
    const box = h('section', { id: 'signIn', className: 'sign-in' }, [
      h('h2', { text: 'Aanmelden bij MORVEL' }),
      line,
      form,
      accessRow,
      result,
    ]);

    // "login" for a first sign-in and the repair, "identity-change" for WIE BEN IK; null
    // while no form is open on a signed-in device.
    let mode = 'login';
    let status = null;
    let sending = false;

    function place() {
      const firstRun = first && !first.hidden;
      const home = firstRun ? first : settings;
      if (box.parentNode !== home) {
        home.append(box);
      }
    }

    function show() {
      const member = access.member();
      const signedIn = member !== null;
      line.textContent = signedIn
        ? accessLine(status) || `Aangemeld als ${member}`
        : accessLine(status);
      form.hidden = signedIn && mode === null;
      accessRow.hidden = !signedIn || mode !== null;
      cancel.hidden = !signedIn;
      memberSelect.disabled = signedIn && mode === 'login';
      submit.disabled = sending;
      place();
    }

    async function readStatus() {
      try {
        status = await call('local-status', {});
        if (access.set(memberOf(status))) {
          // Joined elsewhere (a request approved, a name changed): the library came along.
          mode = access.member() !== null ? null : 'login';
          ctx.refresh();
        }
        if (access.member() !== null && mode === 'login' && !form.dataset.open) {
          mode = null;
        }
      } catch (error) {
        result.textContent = errorText(error);
      }
      show();
    }

    function open(next) {
      mode = next;
      form.dataset.open = '1';
      memberSelect.value = next === 'login' ? access.member() || '' : '';
      result.textContent = '';
      show();
    }

    function close() {
      mode = access.member() === null ? 'login' : null;
      delete form.dataset.open;
      password.value = '';
      show();
    }

    submit.addEventListener('click', async () => {
      if (sending) {
        return;
      }
      const request = signInRequest(
        mode || 'login',
        memberSelect.value,
        password.value,
        access.member(),
      );
      password.value = ''; // Never kept on the page, whatever happens next.
      if (request.error) {
        result.textContent = request.error;
        return;
      }
      sending = true;
      result.textContent = 'Aanmelden…';
      show();
      try {
        const answer = await call(request.action, request.body);
        const member = memberOf(answer);
        result.textContent = '';
        if (member !== null) {
          if (root.MorvelSongColors && typeof root.MorvelSongColors.setMember === 'function') {
            root.MorvelSongColors.setMember(member);
          }
          access.set(member);
          status = Object.assign({}, status, { member, complete: true });
          line.textContent = `Aangemeld als ${member}`;
        }
        sending = false;
        close();
        ctx.refresh();
      } catch (error) {
        sending = false;
        result.textContent = errorText(error);
        show();
      }
    });
    cancel.addEventListener('click', close);
    repair.addEventListener('click', () => open('login'));
    whoAmI.addEventListener('click', () => open('identity-change'));
    root.addEventListener('morvel-wake', readStatus);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') {
        readStatus();
      }
    });

    show();
    readStatus();
    return { render: place };
  }

  root.initOnboarding = initOnboarding;
})(typeof window !== 'undefined' ? window : globalThis);
