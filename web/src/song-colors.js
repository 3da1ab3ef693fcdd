// The song-colour preference of this device: whether title marks follow the bass colours or
// the guitar colours, chosen per band member and kept in local storage.
//
// Installs `MorvelSongColors`. A member whose own information mode is the guitar always
// sees the guitar colours; everyone else picks "Bas" or "Gitaar". Until the member profile
// names a member, a device name such as "MacBook van Ravik" stands in for display only:
// the choice is then stored under the unassigned entry, so it never lands on a member who
// did not make it.
(function (root) {
  'use strict';

  const STORAGE_KEY = 'morvel.songColorInstrument.v1';

  // The band's fixed roster with each member's default information and guitar mode.
  const ROSTER = [
    { name: 'Harlo', info: 'none', guitar: 'switch' },
    { name: 'Telvi', info: 'guitar', guitar: 'drop' },
    { name: 'Ravik', info: 'guitar', guitar: 'switch' },
    { name: 'Orik-Joss', info: 'bass', guitar: 'switch' },
    { name: 'Varnel', info: 'none', guitar: 'switch' },
  ];

  function rosterEntry(name) {
    const wanted = String(name == null ? '' : name)
      .trim()
      .toLowerCase();
    if (!wanted) {
      return null;
    }
    return ROSTER.find((entry) => entry.name.toLowerCase() === wanted) || null;
  }

  // The member's name as the roster spells it, or the trimmed name for someone outside it.
  function normalizeMember(name) {
    const entry = rosterEntry(name);
    if (entry) {
      return entry.name;
    }
    return String(name == null ? '' : name).trim();
  }

  function defaultInfoMode(member) {
    const entry = rosterEntry(member);
    return entry ? entry.info : 'none';
  }

  function defaultGuitarMode(member) {
    const entry = rosterEntry(member);
    return entry ? entry.guitar : 'switch';
  }

  function defaultInstrument(member) {
    return defaultInfoMode(member) === 'guitar' ? 'guitar' : 'bass';
  }

  function guitarOnly(member) {
    return defaultInfoMode(member) === 'guitar';
  }

  // The one roster member whose name stands in the device name as a whole word; none when
  // no name or more than one does (a shared device must not guess).
  function memberFromDeviceName(deviceName) {
    const text = String(deviceName == null ? '' : deviceName).toLowerCase();
    const found = ROSTER.filter((entry) => {
      const name = entry.name.toLowerCase();
      let at = text.indexOf(name);
      while (at >= 0) {
        const before = at === 0 ? '' : text[at - 1];
        const after = text.slice(at + name.length, at + name.length + 1);
        if (!isWordChar(before) && !isWordChar(after)) {
          return true;
        }
        at = text.indexOf(name, at + 1);
      }
      return false;
    });
    return found.length === 1 ? found[0].name : '';
  }

  function isWordChar(ch) {
    return ch !== '' && /[\p{L}\p{N}_]/u.test(ch);
  }

  function validInstrument(value) {
    return value === 'bass' || value === 'guitar';
  }

  // The stored choices: {members: {lower-cased name: instrument}, unassigned: instrument}.
  function readChoices(storage) {
    let parsed = null;
    try {
      const text = storage ? storage.getItem(STORAGE_KEY) : null;
      if (text && text.length <= 65536) {
        parsed = JSON.parse(text);
      }
    } catch (_) {
      parsed = null;
    }
    const choices = { members: {}, unassigned: '' };
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
      return choices;
    }
    if (parsed.members && typeof parsed.members === 'object') {
      for (const [name, value] of Object.entries(parsed.members)) {
        if (validInstrument(value)) {
          choices.members[name] = value;
        }
      }
    }
    if (validInstrument(parsed.unassigned)) {
      choices.unassigned = parsed.unassigned;
    }
    return choices;
  }

  function writeChoices(storage, choices) {
    try {
      if (storage) {
        storage.setItem(STORAGE_KEY, JSON.stringify(choices));
      }
    } catch (_) {
      // A full or disabled storage keeps the choice for this page only.
    }
  }

  function memberKey(member) {
    return normalizeMember(member).toLowerCase();
  }

  // One preference holder over a storage and an event sink; the page's global uses the
  // window's, tests their own.
  function create(storage, emit) {
    let member = '';
    let deviceMember = '';

    function displayMember() {
      return member || deviceMember;
    }

    function storedChoice(forMember) {
      const choices = readChoices(storage);
      const key = forMember ? memberKey(forMember) : '';
      if (key && choices.members[key]) {
        return choices.members[key];
      }
      if (!key && choices.unassigned) {
        return choices.unassigned;
      }
      return 'bass';
    }

    // The instrument whose colours the marks show, for the given member or this device's.
    function instrument(forMember) {
      const shown = forMember === undefined ? displayMember() : normalizeMember(forMember);
      if (guitarOnly(shown)) {
        return 'guitar';
      }
      return storedChoice(forMember === undefined ? member : shown);
    }

    function store(value, forMember) {
      const choices = readChoices(storage);
      const key = forMember ? memberKey(forMember) : '';
      if (key) {
        choices.members[key] = value;
      } else {
        choices.unassigned = value;
      }
      writeChoices(storage, choices);
    }

    // The user's choice; answers false when it was refused (unknown value, or a member who
    // always sees the guitar colours).
    function setInstrument(value, forMember) {
      const target = forMember === undefined ? member : normalizeMember(forMember);
      const shown = forMember === undefined ? displayMember() : target;
      if (!validInstrument(value) || guitarOnly(shown)) {
        return false;
      }
      const before = instrument();
      store(value, target);
      emit('morvel-preference-edit', {
        app: 'setlist',
        field: 'colorMode',
        value,
        owner: target,
      });
      if (instrument() !== before || forMember === undefined) {
        emit('morvel-song-colors-changed', { instrument: instrument() });
      }
      return true;
    }

    function changed(before) {
      if (instrument() !== before) {
        emit('morvel-song-colors-changed', { instrument: instrument() });
      }
    }

    // The member the profile names ('' when none is known).
    function setMember(name) {
      const before = instrument();
      member = normalizeMember(name);
      changed(before);
      return member;
    }

    // A device name stands in for the member while the profile names none.
    function legacyDeviceName(deviceName) {
      const before = instrument();
      deviceMember = memberFromDeviceName(deviceName);
      changed(before);
      return deviceMember;
    }

    function profile(forMember) {
      return { colorMode: instrument(forMember) };
    }

    // Applies a stored profile without telling the profile it changed (it came from there).
    function applyProfile(value, forMember) {
      if (!value || !validInstrument(value.colorMode)) {
        return;
      }
      const target = forMember === undefined ? member : normalizeMember(forMember);
      if (guitarOnly(target || displayMember())) {
        return;
      }
      const before = instrument();
      store(value.colorMode, target);
      changed(before);
    }

    return {
      instrument,
      setInstrument,
      setMember,
      legacyDeviceName,
      profile,
      applyProfile,
      member: () => member,
      displayMember,
    };
  }

  // The selector in the appearance section: two large buttons, or an explanation for a
  // member who always sees the guitar colours. Answers {render}.
  function mount(colors, container, doc) {
    const d = doc || container.ownerDocument;
    const field = d.createElement('div');
    field.className = 'pref-field';
    const label = d.createElement('span');
    label.className = 'pref-label';
    label.id = 'songColorInstrumentLabel';
    label.textContent = 'Kleuren van songtitels';
    const group = d.createElement('div');
    group.className = 'segmented';
    group.setAttribute('role', 'radiogroup');
    group.setAttribute('aria-labelledby', label.id);
    const buttons = [
      ['bass', 'Bas'],
      ['guitar', 'Gitaar'],
    ].map(([value, text]) => {
      const button = d.createElement('button');
      button.type = 'button';
      button.dataset.value = value;
      button.dataset.busyFree = '';
      button.setAttribute('role', 'radio');
      button.textContent = text;
      button.addEventListener('click', () => colors.setInstrument(value));
      group.appendChild(button);
      return button;
    });
    const hint = d.createElement('p');
    hint.className = 'pref-hint';
    field.append(label, group, hint);
    container.appendChild(field);

    function render() {
      const shown = colors.displayMember();
      const fixed = guitarOnly(shown);
      const current = colors.instrument();
      for (const button of buttons) {
        const on = button.dataset.value === current;
        button.classList.toggle('on', on);
        button.setAttribute('aria-checked', on ? 'true' : 'false');
        button.disabled = fixed;
      }
      hint.hidden = !fixed;
      hint.textContent = fixed
        ? 'Gitaarweergave voor ' + shown + '. De baskleuren blijven apart bewaard.'
        : '';
    }
    render();
    return { render };
  }

  function windowEmitter(win) {
    return (name, detail) => {
      if (win && typeof win.dispatchEvent === 'function' && typeof CustomEvent === 'function') {
        win.dispatchEvent(new CustomEvent(name, { detail }));
      }
    };
  }

  const helpers = {
    STORAGE_KEY,
    ROSTER,
    normalizeMember,
    defaultInfoMode,
    defaultGuitarMode,
    defaultInstrument,
    memberFromDeviceName,
    create,
  };

  if (root && root.document) {
    let storage = null;
    try {
      storage = root.localStorage;
    } catch (_) {
      storage = null;
    }
    const colors = create(storage, windowEmitter(root));
    root.MorvelSongColors = Object.assign({}, colors, {
      normalizeMember,
      defaultInstrument,
      defaultInfoMode,
      defaultGuitarMode,
      mount: (container) => mount(colors, container),
    });
  }
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = helpers;
  }
})(typeof window !== 'undefined' ? window : null);
