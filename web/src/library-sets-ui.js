// The area "Diredadien" of the band library: the setlist choice and the setlist editor with
// its songs, breaks, links, played marks, timing and plan, saving, copying and deleting.
// Built by library-ui.js into the tab "Diredadien".
//
// Installs `MorvelSetArea` (setArea(ctx, container, result)). The editor works on a working
// copy (setlist-copy.js) and sends the whole record with the heads read when it was loaded.
(function (root) {
  'use strict';

  const { songLabel, clone, sortedSongs, dataOf } = root.MorvelLibrarySongs;
  const {
    MAX_SET_SONGS,
    TIMING_FIELDS,
    addBreak,
    addSong,
    breakName,
    breakText,
    copyRecord,
    editBreak,
    linkLabel,
    moveBreak,
    moveSong,
    removeBreak,
    removeSong,
    saveRecord,
    setCompleted,
    setLinked,
    setTimingValue,
    workingCopy,
  } = root.MorvelSetlistCopy;
  const { h, button, confirmation, errorText, kit } = root.MorvelDom;
  const { textInput, field, fillSelect, openSection, lock, headsOf } = kit;

  function section(title, id, body) {
    return kit.section(title, id, body, 'library-section');
  }

  // Builds the area into `container`, its result line `result` (the caller places it), and
  // answers {render(data), open(setId, part), escape()}.
  function setArea(ctx, container, result) {
    let copy = null; // The working copy; null until the first state arrives.
    let copyHeads = [];
    let loadedName = ''; // The stored name, for the delete question.
    let loadedId = ''; // '' while the copy is a new setlist.
    let planRequests = 0;
    let editing = -1; // The break open in the break editor.
    let listKey = '';
    let choicesKey = '';
    let choicesFor = null; // The setlists, sorted songs and loaded setlist last checked for.

    const setChoice = h('select', { id: 'editSetSelect', attrs: { 'aria-label': 'Diredadi' } });
    const loadButton = button('editSet', 'BEWERKEN');
    const newButton = button('newSet', 'NIEUWE DIREDADI');
    const name = textInput('editSetName', { maxLength: 80 });
    const list = h('div', {
      id: 'editSetSongs',
      className: 'set-editor-list',
      attrs: { role: 'list' },
    });
    const addChoice = h('select', {
      id: 'setAddSong',
      attrs: { 'aria-label': 'Nummer om toe te voegen' },
    });
    const addButton = button('addSetSong', 'NUMMER TOEVOEGEN');
    const planLine = h('p', {
      id: 'setPlan',
      className: 'set-plan',
      attrs: { 'aria-live': 'polite' },
    });

    const breakNameField = textInput('breakName', { maxLength: 80 });
    const breakPlace = h('select', { id: 'breakPlace' });
    const breakMinutes = textInput('breakMinutes', { inputMode: 'decimal' });
    const addBreakButton = button('addBreak', 'PAUZE TOEVOEGEN');

    const editName = textInput('breakEditName', { maxLength: 80 });
    const editMinutes = textInput('breakEditMinutes', { inputMode: 'numeric' });
    const editSeconds = textInput('breakEditSeconds', { inputMode: 'numeric' });
    const editApply = button('breakEditApply', 'PAUZE AANPASSEN', 'primary');
    const editCancel = button('breakEditCancel', 'ANNULEREN');
    editCancel.setAttribute('data-busy-free', '');
    const breakEditor = h(
      'div',
      {
        id: 'breakEditor',
        className: 'confirm-dialog',
        hidden: true,
        attrs: { role: 'dialog', 'aria-label': 'Pauze' },
      },
      [
        field('Tekst', editName),
        h('div', { className: 'field-pair' }, [
          field('Minuten', editMinutes),
          field('Seconden', editSeconds),
        ]),
        h('div', { className: 'button-row' }, [editApply, editCancel]),
      ],
    );

    const timingInputs = {
      default_song: textInput('setDefaultSong', { inputMode: 'numeric' }),
      between_songs: textInput('setBetweenSongs', { inputMode: 'numeric' }),
      between_linked: textInput('setBetweenLinked', { inputMode: 'numeric' }),
    };
    const links = h('div', { id: 'setLinks', className: 'set-links' });

    const saveButton = button('saveSet', 'DIREDADI OPSLAAN', 'primary');
    const copyButton = button('saveSetCopy', 'OPSLAAN ALS KOPIE');
    const deleteButton = button('deleteSet', 'DIREDADI VERWIJDEREN', 'danger');
    const deleteText = h('p', { id: 'setDeleteQuestion' });
    const {
      element: deleteDialog,
      yes: confirmDelete,
      no: cancelDelete,
    } = confirmation(
      'setDeleteDialog',
      deleteText,
      'confirmSetDelete',
      'VERWIJDEREN',
      'cancelSetDelete',
    );

    // The break and timing forms sit inside the editor, so opening one keeps the list in view.
    const breakSection = section('Pauze toevoegen', 'setBreakSection', [
      field('Naam', breakNameField),
      field('Plaats', breakPlace),
      field('Minuten', breakMinutes),
      h('div', { className: 'button-row' }, [addBreakButton]),
    ]);
    const timingSection = section('Speelduur en overgangen', 'setTimingSection', [
      field('Duur van nummers zonder lengte (seconden)', timingInputs.default_song),
      field('Tussen nummers (seconden)', timingInputs.between_songs),
      field('Tussen gekoppelde nummers (seconden)', timingInputs.between_linked),
      h('p', { className: 'field-label', text: 'Gekoppelde nummers' }),
      links,
    ]);
    const editorSection = section('Diredadi bewerken', 'setEditorSection', [
      field('Diredadi', setChoice),
      h('div', { className: 'button-row' }, [loadButton, newButton]),
      field('Naam', name),
      list,
      planLine,
      h('div', { className: 'field-row set-add-row' }, [addChoice, addButton]),
      breakEditor,
      breakSection,
      timingSection,
      h('div', { className: 'button-row' }, [saveButton, copyButton, deleteButton]),
      deleteDialog,
    ]);
    editorSection.open = true;
    container.appendChild(editorSection);

    function say(text) {
      result.textContent = text;
    }

    function refuse(text) {
      say(text);
      ctx.notice(text);
    }

    function titleOf(id) {
      const song = (dataOf(ctx).songs || []).find((item) => item.id === id);
      return song ? song.title : '';
    }

    function askPlan() {
      if (!copy) {
        return;
      }
      const request = ++planRequests;
      // The plan is about time only; a name still to be typed must not hide it.
      const set = Object.assign(clone(copy), { name: copy.name.trim() || 'Nieuwe diredadi' });
      const words = root.initTimingControls && root.initTimingControls.summaryText;
      ctx.api('set/plan', { set: set }).then(
        (plan) => {
          if (request === planRequests) {
            planLine.textContent =
              'Geplande speelduur: ' +
              (words ? words(plan.total) : String(plan.total && plan.total.seconds));
          }
        },
        (error) => {
          if (request === planRequests) {
            planLine.textContent = 'Planning niet beschikbaar: ' + errorText(error);
          }
        },
      );
    }

    // A new working copy after an edit: list, links and plan follow it.
    function change(outcome, message) {
      if (outcome.error) {
        refuse(outcome.error);
        return false;
      }
      copy = outcome.copy;
      listKey = '';
      render(dataOf(ctx));
      askPlan();
      if (message) {
        say(message);
      }
      return true;
    }

    function loadSet(id) {
      const data = dataOf(ctx);
      const set = id ? (data.sets || []).find((item) => item.id === id) : null;
      copy = workingCopy(set || null);
      copyHeads = set ? headsOf(data, 'set:' + set.id) : [];
      loadedName = set ? set.name : '';
      loadedId = set ? set.id : '';
      name.value = copy.name;
      editing = -1;
      breakEditor.hidden = true;
      deleteDialog.hidden = true;
      listKey = '';
      choicesKey = '';
      render(data);
      askPlan();
    }

    function songRow(index) {
      const id = copy.songs[index];
      const played = copy.timing.completed.includes(index);
      const label = h('span', {
        className: 'set-row-title',
        text: index + 1 + '. ' + (titleOf(id) || 'Nummer ontbreekt / conflict'),
      });
      const done = button('', '✓', 'icon set-played' + (played ? ' on' : ''));
      done.setAttribute('aria-pressed', played ? 'true' : 'false');
      done.setAttribute('aria-label', 'Gespeeld');
      done.title = 'Gespeeld';
      done.addEventListener('click', () => change(setCompleted(copy, index, !played)));
      const up = button('', '▲', 'icon');
      up.setAttribute('aria-label', 'Omhoog');
      up.disabled = index === 0;
      up.addEventListener('click', () => change(moveSong(copy, index, -1)));
      const down = button('', '▼', 'icon');
      down.setAttribute('aria-label', 'Omlaag');
      down.disabled = index === copy.songs.length - 1;
      down.addEventListener('click', () => change(moveSong(copy, index, 1)));
      const remove = button('', '✕', 'icon danger');
      remove.setAttribute('aria-label', 'Verwijderen uit diredadi');
      remove.addEventListener('click', () => change(removeSong(copy, index)));
      return h(
        'div',
        { className: 'set-row' + (played ? ' played' : ''), attrs: { role: 'listitem' } },
        [label, done, up, down, remove],
      );
    }

    function breakRow(index) {
      const item = copy.breaks[index];
      const open = button('', breakText(item), 'set-break-button');
      open.addEventListener('click', () => openBreak(index));
      const up = button('', '▲', 'icon');
      up.setAttribute('aria-label', 'Pauze omhoog');
      up.disabled = item.before_index === 0;
      up.addEventListener('click', () => change(moveBreak(copy, index, -1)));
      const down = button('', '▼', 'icon');
      down.setAttribute('aria-label', 'Pauze omlaag');
      down.disabled = item.before_index >= copy.songs.length;
      down.addEventListener('click', () => change(moveBreak(copy, index, 1)));
      const remove = button('', '✕', 'icon danger');
      remove.setAttribute('aria-label', 'Pauze verwijderen');
      remove.addEventListener('click', () => {
        editing = -1;
        breakEditor.hidden = true;
        change(removeBreak(copy, index));
      });
      return h('div', { className: 'set-row set-break', attrs: { role: 'listitem' } }, [
        open,
        up,
        down,
        remove,
      ]);
    }

    function renderList() {
      list.textContent = '';
      for (let place = 0; place <= copy.songs.length; place++) {
        copy.breaks.forEach((item, index) => {
          if (item.before_index === place) {
            list.appendChild(breakRow(index));
          }
        });
        if (place < copy.songs.length) {
          list.appendChild(songRow(place));
        }
      }
      if (copy.songs.length === 0 && copy.breaks.length === 0) {
        list.appendChild(
          h('p', { className: 'muted-line', text: 'Nog geen nummers in deze diredadi.' }),
        );
      }
      links.textContent = '';
      for (let position = 1; position < copy.songs.length; position++) {
        const box = h('input', {
          type: 'checkbox',
          checked: copy.timing.linked.includes(position),
        });
        box.addEventListener('change', () => change(setLinked(copy, position, box.checked)));
        links.appendChild(
          h('label', { className: 'check' }, [
            box,
            h('span', { text: linkLabel(copy, position, titleOf) }),
          ]),
        );
      }
      const places = copy.songs.map((id, index) => [
        String(index),
        'Voor ' + (index + 1) + '. ' + (titleOf(id) || 'Nummer ontbreekt / conflict'),
      ]);
      places.push([String(copy.songs.length), 'Na het laatste nummer']);
      const chosenPlace = breakPlace.value;
      fillSelect(breakPlace, places);
      breakPlace.value = places.some(([value]) => value === chosenPlace)
        ? chosenPlace
        : String(copy.songs.length);
      for (const field of TIMING_FIELDS) {
        timingInputs[field].value = String(copy.timing[field]);
      }
    }

    function openBreak(index) {
      const item = copy.breaks[index];
      if (!item) {
        return;
      }
      editing = index;
      editName.value = item.name;
      editMinutes.value = String(Math.floor(item.duration_seconds / 60));
      editSeconds.value = String(item.duration_seconds % 60);
      breakEditor.hidden = false;
      editName.focus();
    }

    function closeBreak() {
      editing = -1;
      breakEditor.hidden = true;
    }

    function save(asCopy) {
      if (!copy || ctx.busy()) {
        return;
      }
      const named = Object.assign(clone(copy), { name: name.value.trim() });
      const record = asCopy ? copyRecord(named) : saveRecord(named);
      const body = { set: record, heads: asCopy ? [] : copyHeads };
      ctx.action('set/save', body, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          loadSet(record.id);
          say('Diredadi opgeslagen.');
        },
        (error) => say(errorText(error)),
      );
    }

    function askDelete() {
      if (!loadedId) {
        return;
      }
      deleteText.textContent =
        'Diredadi “' +
        loadedName +
        '” verwijderen? De nummers, songteksten en presets blijven in de bibliotheek.';
      deleteDialog.hidden = false;
      confirmDelete.focus();
    }

    function confirmDeletion() {
      if (!loadedId || ctx.busy()) {
        return;
      }
      ctx.action('set/delete', { id: loadedId, heads: copyHeads }, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          deleteDialog.hidden = true;
          const data = dataOf(ctx);
          const next = data.active_set || ((data.sets || [])[0] || {}).id || '';
          loadSet(next);
          say('Diredadi verwijderd. De nummers blijven in de bibliotheek.');
        },
        (error) => {
          deleteDialog.hidden = true;
          say(errorText(error));
        },
      );
    }

    setChoice.addEventListener('change', () => loadSet(setChoice.value));
    loadButton.addEventListener('click', () => loadSet(setChoice.value));
    newButton.addEventListener('click', () => {
      loadSet('');
      name.focus();
    });
    name.addEventListener('input', () => {
      if (copy) {
        copy.name = name.value;
      }
    });
    addButton.addEventListener('click', () => {
      if (copy && addChoice.value) {
        change(addSong(copy, addChoice.value));
      }
    });
    addBreakButton.addEventListener('click', () => {
      if (!copy) {
        return;
      }
      const added = change(
        addBreak(copy, {
          name: breakNameField.value,
          place: Number(breakPlace.value),
          minutes: breakMinutes.value,
        }),
        'Pauze toegevoegd. Sla de diredadi op om dit te bewaren.',
      );
      if (added) {
        breakNameField.value = '';
        breakMinutes.value = '';
      }
    });
    editApply.addEventListener('click', () => {
      if (editing < 0) {
        return;
      }
      const index = editing;
      const outcome = editBreak(copy, index, {
        name: editName.value,
        minutes: editMinutes.value,
        seconds: editSeconds.value,
      });
      if (
        change(
          outcome,
          'Pauze aangepast. Sla de diredadi op om de wijziging te bewaren en te delen.',
        )
      ) {
        closeBreak();
      }
    });
    editCancel.addEventListener('click', closeBreak);
    for (const field of TIMING_FIELDS) {
      timingInputs[field].addEventListener('change', () => {
        if (!copy) {
          return;
        }
        if (!change(setTimingValue(copy, field, timingInputs[field].value))) {
          timingInputs[field].value = String(copy.timing[field]);
        }
      });
    }
    saveButton.addEventListener('click', () => save(false));
    copyButton.addEventListener('click', () => save(true));
    deleteButton.addEventListener('click', askDelete);
    confirmDelete.addEventListener('click', confirmDeletion);
    cancelDelete.addEventListener('click', () => {
      deleteDialog.hidden = true;
    });

    const editorControls = [
      setChoice,
      name,
      addChoice,
      breakNameField,
      breakPlace,
      breakMinutes,
      editName,
      editMinutes,
      editSeconds,
      ...Object.values(timingInputs),
    ];

    function render(data) {
      if (!copy) {
        if (!ctx.data()) {
          return;
        }
        // First state: the active setlist, else the first one, else a new one.
        const first = data.active_set || ((data.sets || [])[0] || {}).id || '';
        loadSet(first);
        return;
      }
      const busy = ctx.busy();
      const sets = data.sets || [];
      const songs = sortedSongs(data.songs);
      const checked =
        choicesKey !== '' &&
        choicesFor.sets === sets &&
        choicesFor.songs === songs &&
        choicesFor.loadedId === loadedId;
      choicesFor = { sets, songs, loadedId };
      const nextChoices = checked
        ? choicesKey
        : JSON.stringify([
            sets.map((set) => [set.id, set.name]),
            songs.map((song) => [song.id, song.title, song.artist]),
            loadedId,
          ]);
      if (nextChoices !== choicesKey) {
        choicesKey = nextChoices;
        fillSelect(
          setChoice,
          [['', 'Nieuwe diredadi']].concat(sets.map((set) => [set.id, set.name])),
        );
        setChoice.value = sets.some((set) => set.id === loadedId) ? loadedId : '';
        const chosen = addChoice.value;
        fillSelect(
          addChoice,
          songs.map((song) => [song.id, songLabel(song)]),
        );
        if (songs.some((song) => song.id === chosen)) {
          addChoice.value = chosen;
        }
        listKey = '';
      }
      const titles = copy.songs.map(titleOf);
      const nextList = JSON.stringify([copy, titles]);
      if (nextList !== listKey) {
        listKey = nextList;
        renderList();
      }
      // The page's busy lock covers buttons; fields and checkboxes are this area's to lock.
      lock(editorControls, busy);
      for (const box of links.querySelectorAll('input')) {
        box.disabled = busy;
      }
      loadButton.disabled = busy || !setChoice.value;
      newButton.disabled = busy;
      addButton.disabled = busy || !addChoice.value || copy.songs.length >= MAX_SET_SONGS;
      addBreakButton.disabled = busy;
      editApply.disabled = busy;
      saveButton.disabled = busy;
      copyButton.disabled = busy;
      deleteButton.disabled = busy || !loadedId;
      confirmDelete.disabled = busy || !loadedId;
    }

    return {
      render: render,
      // `then`: "delete" asks the delete question, "add" goes to the song to add.
      open(id, then) {
        loadSet(id);
        ctx.workspaces.open('sets');
        openSection(editorSection);
        if (then === 'delete') {
          askDelete();
        } else if (then === 'add') {
          addChoice.focus();
        }
      },
      escape() {
        if (!deleteDialog.hidden) {
          deleteDialog.hidden = true;
          return true;
        }
        if (!breakEditor.hidden) {
          closeBreak();
          return true;
        }
        return false;
      },
    };
  }

  root.MorvelSetArea = setArea;
})(typeof window !== 'undefined' ? window : globalThis);
