// Views of the library: which personal profile and which project view this device shows, the
// making, renaming and deleting of both, the personal package that carries this device's
// profiles and their song variants to another device, and on the main screen the view that
// is active and the warning shown when it cannot show the current song.
//
// Installs `initScopeControls`. The controller applies the view: the main screen shows its
// songs as the snapshot's "display_songs" holds them, and the songs it could not show under
// "view"."blocked", which the page then shows as stored and says so. Every request that
// depends on the view carries the view context this page shows; one made for an older choice
// is refused ("De actieve weergave is intussen veranderd. ...") and the page reads the state
// again, so it shows the choice as it stands.
(function (root) {
  'use strict';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  const BLOCKED_WARNING =
    'Deze songtekst kan niet worden geladen door een verschil in eerder opgeslagen gegevens.';
  const CONTEXT_CHANGED = 'De actieve weergave is intussen veranderd. Open de variant opnieuw.';
  const NAME_MISSING = 'Naam ontbreekt';
  const NAME_INVALID = 'Profiel-/projectnaam ongeldig';
  const PACKAGE_FORMAT = 'morvel-personal-1';
  const PACKAGE_INVALID = 'Persoonlijk pakket ongeldig';
  const PACKAGE_OTHER = 'Gebruik een persoonlijk profielpakket';
  const PACKAGE_MISSING = 'Kies een persoonlijk pakket (.json).';
  const PACKAGE_TOO_BIG = 'Persoonlijk pakket is te groot';
  // A device's personal store is far below this; a larger file is no package of ours.
  const PACKAGE_MAX_BYTES = 16 * 1024 * 1024;
  const NAME_MAX = 80;

  // The two kinds of view as the controller names them, with what the page calls them.
  const KINDS = {
    personal: {
      list: 'users',
      context: 'user',
      prefix: 'scope_user:',
      label: 'Persoonlijk profiel',
      none: 'Geen profiel',
      noun: 'Profiel',
    },
    project: {
      list: 'projects',
      context: 'project',
      prefix: 'scope_project:',
      label: 'Projectweergave',
      none: 'Geen projectweergave',
      noun: 'Projectweergave',
    },
  };

  // ===================================================================================
  // Pure helpers (no page, no native code)
  // ===================================================================================

  function viewOf(data) {
    return data && isObject(data.view) ? data.view : {};
  }

  // The view context the page shows: {user, project}, each an id or null.
  function contextOf(data) {
    const context = viewOf(data).context;
    const entry = (value) => (typeof value === 'string' && value !== '' ? value : null);
    return isObject(context)
      ? { user: entry(context.user), project: entry(context.project) }
      : { user: null, project: null };
  }

  // The definitions of `kind` the snapshot offers: [{id, name}], in its order.
  function definitionsOf(data, kind) {
    const list = viewOf(data)[KINDS[kind].list];
    return (Array.isArray(list) ? list : []).filter(
      (item) => isObject(item) && typeof item.id === 'string' && typeof item.name === 'string',
    );
  }

  // The chosen definition of `kind`: {id, name}, or null (none chosen, or the chosen one no
  // longer offered).
  function chosenDefinition(data, kind) {
    const id = contextOf(data)[KINDS[kind].context];
    return id === null ? null : definitionsOf(data, kind).find((item) => item.id === id) || null;
  }

  // [value, label] options of the choice of `kind`: none first, then the definitions.
  function choiceOptions(data, kind) {
    return [['', KINDS[kind].none]].concat(
      definitionsOf(data, kind).map((item) => [item.id, item.name]),
    );
  }

  // The main screen's line of the active view: "Weergave: " and the chosen names joined by
  // " · ", or '' while none is chosen.
  function activeViewLine(data) {
    const names = ['personal', 'project']
      .map((kind) => chosenDefinition(data, kind))
      .filter((item) => item !== null)
      .map((item) => item.name);
    return names.length ? `Weergave: ${names.join(' · ')}` : '';
  }

  // Whether the chosen view failed for the current song.
  function currentSongBlocked(data) {
    if (!data || typeof data.current !== 'string') {
      return false;
    }
    const blocked = Array.isArray(viewOf(data).blocked) ? viewOf(data).blocked : [];
    return blocked.includes(data.current);
  }

  // A typed definition name as the controller takes it: white space at both ends dropped;
  // {name} or {error} with the sentence the controller would answer.
  function readName(text) {
    const name = String(text == null ? '' : text).trim();
    if (name === '') {
      return { error: NAME_MISSING };
    }
    // eslint-disable-next-line no-control-regex
    if (Array.from(name).length > NAME_MAX || /[\u0000-\u001f\u007f-\u009f]/.test(name)) {
      return { error: NAME_INVALID };
    }
    return { name };
  }

  // The heads of a definition's item, from the snapshot ("item_heads" holds both stores).
  function definitionHeads(data, kind, id) {
    const heads = data && isObject(data.item_heads) ? data.item_heads[KINDS[kind].prefix + id] : [];
    return Array.isArray(heads) ? heads.slice() : [];
  }

  // The body of "view/definition/save" (with `name`) or "view/definition/delete".
  function definitionBody(data, kind, id, name) {
    const body = { kind, id, heads: definitionHeads(data, kind, id), context: contextOf(data) };
    if (name !== undefined) {
      body.name = name;
    }
    return body;
  }

  // The body of "view/settings" choosing `user` and `project` (ids, '' or null for none).
  function settingsBody(data, user, project) {
    return {
      expected: contextOf(data),
      context: { user: user || null, project: project || null },
    };
  }

  // A personal package read from a file's text: {package} or {error} with the sentence the
  // controller answers for it. A leading byte-order mark is dropped.
  function readPackage(text) {
    let value;
    try {
      value = JSON.parse(String(text).replace(/^\uFEFF/, ''));
    } catch (error) {
      return { error: PACKAGE_INVALID };
    }
    if (!isObject(value) || !('format' in value) || !isObject(value.store)) {
      return { error: PACKAGE_INVALID };
    }
    if (value.format !== PACKAGE_FORMAT) {
      return { error: PACKAGE_OTHER };
    }
    if (Object.keys(value).some((key) => key !== 'format' && key !== 'store')) {
      return { error: PACKAGE_INVALID };
    }
    return { package: value };
  }

  // The file a package is saved as: "persoonlijk-pakket-" and the local date.
  function packageFileName(date) {
    const two = (n) => String(n).padStart(2, '0');
    return (
      `persoonlijk-pakket-${date.getFullYear()}-${two(date.getMonth() + 1)}-` +
      `${two(date.getDate())}.json`
    );
  }

  function isContextChanged(error) {
    return String((error && error.message) || error) === CONTEXT_CHANGED;
  }

  const helpers = {
    KINDS,
    BLOCKED_WARNING,
    CONTEXT_CHANGED,
    PACKAGE_MAX_BYTES,
    contextOf,
    definitionsOf,
    chosenDefinition,
    choiceOptions,
    activeViewLine,
    currentSongBlocked,
    readName,
    definitionBody,
    settingsBody,
    readPackage,
    packageFileName,
    isContextChanged,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The area
  // ===================================================================================

  const doc = root.document;

  function initScopeControls(ctx) {
    const warning = doc.getElementById('scopeReadWarning');
    // The main screen's line of the active view, just above the warning.
    const activeLine = doc.createElement('p');
    activeLine.id = 'scopeActive';
    activeLine.className = 'now-view';
    activeLine.hidden = true;
    if (warning) {
      warning.before(activeLine);
    }
    const area = doc.getElementById('settingsArea');
    const kit = root.MorvelDom && root.MorvelDom.kit;
    // The choice and the package are this device's own: the browser client shows the view
    // line alone.
    if (!area || !kit || !ctx.desktop) {
      return { render: renderMain };
    }
    const { h, button, textInput, field, section, fillSelect, question, errorText } = kit;

    const result = h('p', {
      id: 'scopeResult',
      className: 'result-line',
      attrs: { 'aria-live': 'polite' },
    });
    const deleteQuestion = question('scopeDeleteDialog', 'VERWIJDEREN');

    // One block per kind: the choice, a name field with its refusal under it, and the buttons.
    function kindBlock(kind, ids) {
      const choice = h('select', { id: ids.choice });
      const name = textInput(ids.name, { maxLength: 200, spellcheck: false });
      const nameError = h('p', { id: `${ids.name}Error`, className: 'field-error', hidden: true });
      const create = button(ids.create, 'NIEUW');
      const rename = button(ids.rename, 'HERNOEMEN');
      const remove = button(ids.remove, 'VERWIJDEREN', 'danger');
      const block = {
        kind,
        choice,
        name,
        nameError,
        create,
        rename,
        remove,
        element: h('div', { className: 'scope-kind' }, [
          field(KINDS[kind].label, choice),
          field(`Naam (${KINDS[kind].noun.toLowerCase()})`, name),
          nameError,
          h('div', { className: 'button-row' }, [create, rename, remove]),
        ]),
      };
      choice.addEventListener('change', () => choose());
      name.addEventListener('input', () => showNameError(block, ''));
      create.addEventListener('click', () => saveDefinition(block, null));
      rename.addEventListener('click', () => {
        const chosen = chosenDefinition(ctx.data(), kind);
        if (chosen) {
          saveDefinition(block, chosen.id);
        }
      });
      remove.addEventListener('click', () => askDelete(block));
      return block;
    }
    const blocks = [
      kindBlock('personal', {
        choice: 'scopeUser',
        name: 'scopeUserName',
        create: 'scopeUserNew',
        rename: 'scopeUserRename',
        remove: 'scopeUserDelete',
      }),
      kindBlock('project', {
        choice: 'scopeProject',
        name: 'scopeProjectName',
        create: 'scopeProjectNew',
        rename: 'scopeProjectRename',
        remove: 'scopeProjectDelete',
      }),
    ];

    const exportButton = button('scopeExport', 'PAKKET BEWAREN');
    const packageFile = h('input', { type: 'file', id: 'scopePackageFile', accept: '.json' });
    const importButton = button('scopeImport', 'PAKKET INLADEN');
    const packageError = h('p', {
      id: 'scopePackageError',
      className: 'field-error',
      hidden: true,
    });
    packageFile.addEventListener('change', () => showError(packageError, ''));

    area.append(
      section('Weergave', 'scopeSection', [
        h('p', {
          className: 'muted-line',
          text:
            'Een persoonlijk profiel hoort bij dit apparaat, een projectweergave bij de hele ' +
            'band. Per nummer kan elk een eigen variant hebben (toonsoort, tempo, songtekst, ' +
            'akkoorden, notities, maatsoort, scrollen); het nummer zelf blijft zoals het is.',
        }),
        blocks[0].element,
        blocks[1].element,
        h('p', { className: 'field-label', text: 'Persoonlijk pakket' }),
        h('p', {
          className: 'muted-line',
          text:
            'Neemt je profielen en hun varianten mee naar een ander apparaat. Inladen voegt ' +
            'samen: wat dat apparaat al heeft, blijft.',
        }),
        h('div', { className: 'button-row' }, [exportButton]),
        packageFile,
        packageError,
        h('div', { className: 'button-row' }, [importButton]),
        deleteQuestion.element,
        result,
      ]),
    );

    function showError(element, text) {
      element.textContent = text;
      element.hidden = text === '';
    }
    function showNameError(block, text) {
      showError(block.nameError, text);
    }

    // Runs one of the area's actions; a refusal goes to the result line as well as the
    // notice line. A refusal for an older view choice has already had the state read again
    // (the busy rule does that for every refusal), so the choice shows as it stands.
    async function act(path, body) {
      try {
        const answer = await ctx.action(path, body, { quiet: true });
        if (answer !== undefined) {
          result.textContent = '';
        }
        return answer;
      } catch (error) {
        result.textContent = errorText(error);
        return undefined;
      }
    }

    function choose() {
      if (ctx.busy()) {
        render(ctx.data()); // Ignored like every action while busy: the stored choice again.
        return;
      }
      act(
        'view/settings',
        settingsBody(ctx.data(), blocks[0].choice.value, blocks[1].choice.value),
      );
    }

    async function saveDefinition(block, id) {
      const read = readName(block.name.value);
      if (read.error) {
        showNameError(block, read.error);
        return;
      }
      showNameError(block, '');
      const lib = root.MorvelLibrarySongs;
      const newId = id || (lib && lib.newId ? lib.newId() : root.crypto.randomUUID());
      const answer = await act(
        'view/definition/save',
        definitionBody(ctx.data(), block.kind, newId, read.name),
      );
      if (answer !== undefined) {
        block.name.value = '';
        result.textContent = id
          ? `${KINDS[block.kind].noun} hernoemd.`
          : `${KINDS[block.kind].noun} “${read.name}” gemaakt; kies hierboven wat dit apparaat toont.`;
      }
    }

    function askDelete(block) {
      const chosen = chosenDefinition(ctx.data(), block.kind);
      if (!chosen || ctx.busy()) {
        return;
      }
      deleteQuestion.ask(
        `${KINDS[block.kind].noun} “${chosen.name}” verwijderen? De nummers zelf blijven ` +
          'zoals ze zijn.',
        async () => {
          const answer = await act(
            'view/definition/delete',
            definitionBody(ctx.data(), block.kind, chosen.id),
          );
          if (answer !== undefined) {
            result.textContent = `${KINDS[block.kind].noun} verwijderd.`;
          }
        },
      );
    }

    // The package goes to a file the user picks: the window asks where to save it.
    exportButton.addEventListener('click', async () => {
      if (ctx.busy()) {
        return;
      }
      let pkg;
      try {
        pkg = await ctx.api('view/personal/export', {});
      } catch (error) {
        result.textContent = errorText(error);
        ctx.notice(errorText(error));
        return;
      }
      const blob = new Blob([JSON.stringify(pkg)], { type: 'application/json' });
      const url = URL.createObjectURL(blob);
      const link = h('a', { href: url, attrs: { download: packageFileName(new Date()) } });
      doc.body.append(link);
      link.click();
      link.remove();
      root.setTimeout(() => URL.revokeObjectURL(url), 60000);
      result.textContent = 'Kies waar het persoonlijk pakket bewaard wordt.';
    });

    importButton.addEventListener('click', async () => {
      const file = packageFile.files && packageFile.files[0];
      if (!file) {
        showError(packageError, PACKAGE_MISSING);
        return;
      }
      if (file.size > PACKAGE_MAX_BYTES) {
        showError(packageError, PACKAGE_TOO_BIG);
        return;
      }
      let text;
      try {
        text = await file.text();
      } catch (error) {
        showError(packageError, PACKAGE_INVALID);
        return;
      }
      const read = readPackage(text);
      if (read.error) {
        showError(packageError, read.error);
        return;
      }
      showError(packageError, '');
      const answer = await act('view/personal/import', read.package);
      if (answer !== undefined) {
        packageFile.value = '';
        result.textContent = 'Persoonlijk pakket ingeladen.';
      }
    });

    function renderMain(data) {
      const line = activeViewLine(data);
      activeLine.textContent = line;
      activeLine.hidden = line === '';
      if (warning) {
        const blocked = currentSongBlocked(data);
        warning.hidden = !blocked;
        warning.textContent = blocked ? BLOCKED_WARNING : '';
      }
    }

    function render(data) {
      renderMain(data);
      const busy = ctx.busy();
      const context = contextOf(data);
      for (const block of blocks) {
        fillSelect(block.choice, choiceOptions(data, block.kind));
        const id = context[KINDS[block.kind].context];
        const offered = choiceOptions(data, block.kind).some(([value]) => value === id);
        if (!busy) {
          // While the choice is on its way, the one picked stays shown.
          block.choice.value = id !== null && offered ? id : '';
        }
        const chosen = chosenDefinition(data, block.kind) !== null;
        block.choice.disabled = busy;
        block.create.disabled = busy;
        block.rename.disabled = busy || !chosen;
        block.remove.disabled = busy || !chosen;
      }
      exportButton.disabled = busy;
      importButton.disabled = busy;
    }

    return {
      render,
      escape() {
        if (!deleteQuestion.element.hidden) {
          deleteQuestion.close();
          return true;
        }
        return false;
      },
    };
  }

  initScopeControls.currentSongBlocked = currentSongBlocked;
  root.initScopeControls = initScopeControls;
  root.MorvelScopes = Object.freeze(helpers);
})(typeof window !== 'undefined' ? window : globalThis);
