// The personal member profile on a page: its status line at the top of the settings area, and
// the sync of one application's preferences section with the online service
// ("member-profile/cloud") and, without it, with the band devices ("member-profile/lan").
// Reads when it starts, when the page becomes visible, when the network, the band access or
// the browser client's band link changes and every 30 s; writes the section after the user changed a preference.
//
// Installs `MorvelMemberProfileUi` ({create}).
(function (root) {
  'use strict';

  const POLL_MS = 30000;
  const WRITE_DELAY_MS = 1500;
  const UNAVAILABLE = 'Persoonlijk profiel is niet beschikbaar.';
  // The answer while no personal user was chosen yet, as on a fresh install: no failure of
  // anything the user did, so the status line stays empty.
  const NO_PROFILE_YET = 'Kies eerst je bestaande persoonlijke Diredadigebruiker';
  const SEEN_KEY = 'morvel.memberProfile.v1';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // `options`: {api(path, body), preferences() -> section, apply(section, member), storage,
  // errorText(error)}.
  function create(options) {
    const rules = root.MorvelMemberProfile;
    const doc = root.document;
    const area = doc.getElementById('settingsArea');
    const status = doc.createElement('p');
    status.id = 'memberProfileStatus';
    status.className = 'muted-line';
    status.hidden = true;
    if (area) {
      area.insertBefore(status, area.firstChild);
    }
    const show = (text) => {
      status.textContent = text;
      status.hidden = text === '';
    };

    const seen = () => {
      try {
        const value = JSON.parse(options.storage.getItem(SEEN_KEY) || 'null');
        return isObject(value) ? value : null;
      } catch (ignored) {
        return null;
      }
    };
    const remember = (profile, seeded) => {
      try {
        options.storage.setItem(
          SEEN_KEY,
          JSON.stringify({
            namespace: profile.namespace,
            member: profile.member,
            revision: profile.revision,
            seeded,
          }),
        );
      } catch (ignored) {
        // Without storage the next read applies the profile once more, which changes nothing.
      }
    };

    let busy = false;
    let again = false;
    let dirty = false;
    let writeTimer = null;

    async function write(profile) {
      const answer = await options.api('member-profile/cloud', {
        method: 'PUT',
        if_match: `"${profile.revision}"`,
        body: rules.writeBody(profile, options.preferences()),
      });
      if (
        isObject(answer) &&
        answer.status === 200 &&
        isObject(answer.value) &&
        Number.isInteger(answer.value.revision)
      ) {
        remember(Object.assign({}, profile, { revision: answer.value.revision }), true);
        return true;
      }
      return false; // Another device wrote first: the next read takes its version.
    }

    async function fromBand() {
      try {
        const answer = await options.api('member-profile/lan', { snapshot: null });
        const snapshot = isObject(answer) && isObject(answer.snapshot) ? answer.snapshot : answer;
        const held = isObject(snapshot) ? rules.section(snapshot.data) : null;
        if (held) {
          options.apply(held, snapshot.member);
        }
      } catch (ignored) {
        // No band device holds the profile either; the local preferences stay.
      }
    }

    async function sync() {
      if (busy) {
        again = true;
        return;
      }
      busy = true;
      try {
        let answer;
        try {
          answer = await options.api('member-profile/cloud', { method: 'GET' });
        } catch (error) {
          const sentence = options.errorText(error);
          show(sentence === NO_PROFILE_YET ? '' : sentence);
          await fromBand();
          return;
        }
        const profile = rules.identity(answer);
        if (!profile) {
          show(UNAVAILABLE);
          return;
        }
        if (dirty) {
          dirty = false;
          await write(profile);
        } else {
          const step = rules.plan(profile, seen());
          if (step === 'apply') {
            options.apply(rules.section(profile.data), profile.member);
            remember(profile, true);
          } else if (step === 'seed') {
            await write(profile);
          }
        }
        show(`Persoonlijk profiel van ${profile.member}`);
      } catch (error) {
        show(options.errorText(error));
      } finally {
        busy = false;
        if (again) {
          again = false;
          sync();
        }
      }
    }

    function edited(event) {
      const detail = event && event.detail;
      if (!isObject(detail) || detail.app !== 'setlist') {
        return;
      }
      dirty = true;
      root.clearTimeout(writeTimer);
      writeTimer = root.setTimeout(sync, WRITE_DELAY_MS);
    }

    function start() {
      root.addEventListener('morvel-preference-edit', edited);
      // "show-network": the browser client's band link came up or went.
      for (const name of ['online', 'morvel-access-changed', 'morvel-wake', 'show-network']) {
        root.addEventListener(name, sync);
      }
      doc.addEventListener('visibilitychange', () => {
        if (!doc.hidden) {
          sync();
        }
      });
      root.setInterval(() => {
        if (!doc.hidden) {
          sync();
        }
      }, POLL_MS);
      return sync();
    }

    return Object.freeze({ start, sync, status: () => status.textContent });
  }

  root.MorvelMemberProfileUi = Object.freeze({ create, UNAVAILABLE });
})(typeof window !== 'undefined' ? window : globalThis);
