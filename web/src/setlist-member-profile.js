// The personal member profile of this application ("setlist"): loaded by app.js once the first
// state is there; loads its modules (member-profile-ui.js, which builds on member-profile.js)
// and starts the sync with the page's action wrapper and display preferences.
//
// Installs `MorvelSetlistMemberProfile` ({start(ctx) -> Promise<profile>}); app.js keeps the
// started profile as `MorvelSetlistProfile`.
(function (root) {
  'use strict';

  const doc = root.document;

  function load(src) {
    return new Promise((resolve, reject) => {
      const script = doc.createElement('script');
      script.src = src;
      script.onload = resolve;
      script.onerror = () => reject(`${src} ontbreekt`);
      doc.head.append(script);
    });
  }

  // `ctx`: {api(path, body), errorText(error)}.
  async function start(ctx) {
    if (!root.MorvelMemberProfile) {
      await load('member-profile.js');
    }
    if (!root.MorvelMemberProfileUi) {
      await load('member-profile-ui.js');
    }
    const preferences = root.MorvelSetlistPreferences;
    let storage = null;
    try {
      storage = root.localStorage;
    } catch (ignored) {
      storage = null;
    }
    const profile = root.MorvelMemberProfileUi.create({
      api: ctx.api,
      errorText: ctx.errorText,
      storage,
      preferences: () => preferences.profile(),
      apply: (section, member) => preferences.applyProfile(section, member),
    });
    profile.start();
    return profile;
  }

  root.MorvelSetlistMemberProfile = Object.freeze({ start });
})(typeof window !== 'undefined' ? window : globalThis);
