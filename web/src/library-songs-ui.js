// The area "Nummers" of the band library: the song list with its search, the song editor
// with the lyric editor, colours, tuning and sample choice, the import of song files and the
// deletion of a song. Built by library-ui.js into the tab "Nummers".
//
// Installs `MorvelSongArea` (songArea(ctx, container, result)). The editor works on a copy
// and sends the whole song record with the heads read when it was loaded.
(function (root) {
  'use strict';

  const {
    BASS_COLOR_OPTIONS,
    GUITAR_COLOR_OPTIONS,
    NUMBER_FIELDS,
    PRESENTATION_FIELD,
    TITLE_CHARACTERS,
    TUNING_OPTIONS,
    bandHelperCounts,
    bandHelperLayoutNames,
    bandHelperRequest,
    bandHelperScopes,
    bandHelperSongs,
    buildSong,
    checkImportFiles,
    collapse,
    deleteQuestion,
    filterSongs,
    importEntries,
    newId,
    newSong,
    numberProblem,
    numberText,
    plainObject,
    presentationDocument,
    readNumberFields,
    songLabel,
    textLimitProblem,
    titleCutText,
    clone,
    sortedSongs,
    dataOf,
    customTuningLabels,
  } = root.MorvelLibrarySongs;
  const { h, button, confirmation, errorText, kit, perList } = root.MorvelDom;
  const { textInput, field, fillSelect, openSection, lock, headsOf } = kit;

  function section(title, id, body) {
    return kit.section(title, id, body, 'library-section');
  }

  const tuningLabels = perList(customTuningLabels);

  // The editor's heading names the song it edits, so a newcomer never types a new song over
  // the one just saved.
  function editorHeadingText(song) {
    return song ? 'Je bewerkt “' + song.title + '”' : 'Nieuw nummer';
  }

  function saveHintText(song) {
    return song
      ? 'NUMMER OPSLAAN wijzigt “' + song.title + '”. Een ander nummer begin je met NIEUW NUMMER.'
      : 'NUMMER OPSLAAN voegt dit nummer toe aan de bibliotheek.';
  }

  // The page's lyric editor, or a plain text field when its script is missing: either way
  // the song editor sees text and colour ranges through set / setReadOnly / onChange.
  function mountLyricEditor(parts, onChange) {
    const editor = root.MorvelLyricEditor;
    if (editor && typeof editor.create === 'function') {
      try {
        const made = editor.create({
          element: parts.host,
          status: parts.status,
          pickerButton: parts.pickerButton,
          pickerPanel: parts.pickerPanel,
          wheelHost: parts.wheelHost,
          hexField: parts.hexField,
          closeButton: parts.closeButton,
          undoButton: parts.undoButton,
          redoButton: parts.redoButton,
          swatches: parts.swatches,
          onChange: onChange,
        });
        if (made && typeof made.set === 'function') {
          return made;
        }
      } catch (error) {
        // Fall through to the plain field; the lyrics stay editable without colours.
      }
    }
    parts.tools.hidden = true;
    const area = h('textarea', {
      id: 'songLyricsText',
      className: 'lyrics-plain',
      rows: 12,
      spellcheck: false,
    });
    area.setAttribute('aria-label', 'Songtekst');
    parts.host.appendChild(area);
    let ranges = [];
    let previous = '';
    area.addEventListener('input', () => {
      const P = root.MorvelPresentation;
      ranges = P && typeof P.rebase === 'function' ? P.rebase(previous, area.value, ranges) : [];
      previous = area.value;
      onChange(area.value, ranges);
    });
    return {
      set(text, nextRanges) {
        area.value = String(text || '');
        previous = area.value;
        ranges = Array.isArray(nextRanges) ? nextRanges.slice() : [];
      },
      setReadOnly(on) {
        area.readOnly = !!on;
      },
    };
  }

  // Builds the area into `container`, its result line `result` (the caller places it), and
  // answers {render(data), focusSearch(), escape()}.
  function songArea(ctx, container, result) {
    let loaded = null; // The song in the editor as it was loaded; null for a new one.
    let heads = [];
    let lyricText = '';
    let lyricRanges = [];
    const colors = { bass: 'auto', guitar: 'none' };
    let listKey = '';
    let listFor = null; // The sorted songs and the search the list was last checked for.
    let labelsKey = '';
    let lyricsLocked = null; // What the lyric editor was last told; telling it redraws it.
    let pendingDelete = null;

    // List
    const search = h('input', {
      type: 'search',
      id: 'songSearch',
      placeholder: 'Zoek op titel of artiest',
      autocomplete: 'off',
      spellcheck: false,
      attrs: { 'aria-label': 'Zoeken' },
    });
    const songChoice = h('select', { id: 'librarySong', attrs: { 'aria-label': 'Nummer' } });
    const editButton = button('editSong', 'BEWERKEN');
    const newButton = button('newSong', 'NIEUW NUMMER');
    const listSection = section('Bibliotheek', 'librarySection', [
      search,
      songChoice,
      h('div', { className: 'button-row' }, [editButton, newButton]),
    ]);

    // Editor
    const title = textInput('songTitle', { maxLength: 80 });
    const artist = textInput('songArtist', { maxLength: 120 });
    const active = h('input', { type: 'checkbox', id: 'songActive', checked: true });
    const key = textInput('songKey', { maxLength: 24 });
    const tuning = h('select', { id: 'songTuning' });
    fillSelect(tuning, TUNING_OPTIONS, '');
    const customTuning = textInput('songCustomTuning', {
      maxLength: 96,
      attrs: { list: 'songCustomTunings' },
    });
    const customTunings = h('datalist', { id: 'songCustomTunings' });
    const customField = field('Eigen stemming', customTuning, 'custom-tuning');
    const instrument = h('select', { id: 'songColorInstrument' });
    fillSelect(instrument, [
      ['bass', 'Bas'],
      ['guitar', 'Gitaar'],
    ]);
    const titleColor = h('select', { id: 'songTitleColor' });
    const colorPreview = h('span', {
      id: 'songColorPreview',
      className: 'song-color-preview',
      attrs: { 'aria-live': 'polite' },
    });
    const numberInputs = {};
    for (const item of NUMBER_FIELDS) {
      numberInputs[item.key] = textInput(item.id, {
        inputMode: 'numeric',
        className: 'number-field',
      });
    }
    const guitarLine = h('p', {
      id: 'songGuitarSetup',
      className: 'song-guitar muted-line',
      hidden: true,
    });
    const practiceLine = h('p', {
      id: 'songGuitarPractice',
      className: 'song-guitar muted-line',
      hidden: true,
    });
    const timeSignature = textInput('songTimeSignature', { maxLength: 24 });

    const lyricParts = {
      host: h('div', { id: 'songLyrics', className: 'lyric-editor' }),
      status: h('p', { id: 'songLyricsStatus', className: 'lyric-status muted-line' }),
      pickerButton: button('songLyricsPicker', 'KLEURWIEL'),
      pickerPanel: h('div', {
        id: 'songLyricsPickerPanel',
        className: 'lyric-picker',
        hidden: true,
      }),
      wheelHost: h('div', { id: 'songLyricsWheel', className: 'lyric-wheel' }),
      hexField: textInput('songLyricsHex', {
        maxLength: 7,
        spellcheck: false,
        attrs: { 'aria-label': 'Kleurcode' },
      }),
      closeButton: button('songLyricsPickerClose', 'SLUITEN'),
      undoButton: button('songLyricsUndo', '↶', 'icon'),
      redoButton: button('songLyricsRedo', '↷', 'icon'),
      swatches: [
        button('songLyricsSwatch1', '', 'lyric-swatch'),
        button('songLyricsSwatch2', '', 'lyric-swatch'),
        button('songLyricsSwatch3', '', 'lyric-swatch'),
      ],
    };
    lyricParts.undoButton.setAttribute('aria-label', 'Ongedaan maken');
    lyricParts.redoButton.setAttribute('aria-label', 'Opnieuw');
    lyricParts.pickerPanel.appendChild(lyricParts.wheelHost);
    lyricParts.pickerPanel.appendChild(field('Kleurcode', lyricParts.hexField));
    lyricParts.pickerPanel.appendChild(lyricParts.closeButton);
    lyricParts.tools = h('div', { className: 'lyric-tools' }, [
      ...lyricParts.swatches,
      lyricParts.pickerButton,
      lyricParts.undoButton,
      lyricParts.redoButton,
    ]);
    const chords = h('textarea', { id: 'songChords', rows: 6, spellcheck: false });
    const notes = h('textarea', { id: 'songNotes', rows: 4 });
    // The sample choice, when the samples area is on the page.
    const samplesArea = ctx.area('samples');
    const samples = (samplesArea && samplesArea.editor) || null;
    const sampleChoice = h('select', { id: 'songSample' });
    const sampleLine = h('p', { id: 'songSampleFile', className: 'muted-line' });
    if (samples) {
      fillSelect(sampleChoice, samples.options());
      sampleChoice.addEventListener('change', () => {
        sampleLine.textContent = samples.fileLine(loaded || newSong(), sampleChoice.value);
      });
    }
    const saveButton = button('saveSong', 'NUMMER OPSLAAN', 'primary');
    // Beside the save button, so the next song is begun where the last one was saved: the
    // list's own NIEUW NUMMER sits in a section the editor folds away.
    const nextNewButton = button('newSongNext', 'NIEUW NUMMER');
    const deleteButton = button('deleteSong', 'VERWIJDEREN', 'danger');
    const editorHeading = h('p', { id: 'songEditorHeading', className: 'editor-heading' });
    // What the save button will do: add a song or change the one loaded.
    const saveHint = h('p', { id: 'songSaveHint', className: 'muted-line save-hint' });
    const saveRow = h('div', { className: 'button-row' }, [
      saveButton,
      nextNewButton,
      deleteButton,
    ]);
    // The song saved elsewhere (another device, the band) since it was loaded here: said at
    // once, with the newer version to load; what was typed here stays in view beside it.
    const changedText = h('p', { id: 'songChangedText', className: 'result-line' });
    const typedText = h('pre', { id: 'songTypedText', className: 'muted-line', hidden: true });
    const loadNewer = button('songLoadNewer', 'NIEUWE VERSIE LADEN', 'primary');
    const changedBox = h('div', { id: 'songChangedElsewhere', hidden: true }, [
      changedText,
      loadNewer,
      typedText,
    ]);

    const numberField = (item) => field(item.label, numberInputs[item.key]);
    const editorSection = section('Nummer bewerken', 'songEditorSection', [
      editorHeading,
      changedBox,
      field('Titel', title),
      field('Artiest', artist),
      h('label', { className: 'check' }, [active, h('span', { text: 'Actief' })]),
      field('Toonsoort', key),
      field('Stemming', tuning),
      customField,
      customTunings,
      field('Kleuren voor', instrument),
      h('div', { className: 'color-row' }, [field('Titelkleur', titleColor), colorPreview]),
      numberField(NUMBER_FIELDS[0]),
      numberField(NUMBER_FIELDS[1]),
      guitarLine,
      practiceLine,
      field('Maatsoort', timeSignature),
      numberField(NUMBER_FIELDS[2]),
      numberField(NUMBER_FIELDS[3]),
      h('div', { className: 'field' }, [
        h('span', { className: 'field-label', text: 'Songtekst' }),
        lyricParts.tools,
        lyricParts.pickerPanel,
        lyricParts.host,
        lyricParts.status,
      ]),
      field('Akkoorden', chords),
      field('Notities', notes),
      samples ? field('Sample', sampleChoice) : null,
      samples ? sampleLine : null,
      saveHint,
      saveRow,
    ]);

    // Deletion question
    const deleteQuestionText = h('p', { id: 'songDeleteQuestion' });
    const {
      element: deleteDialog,
      yes: confirmDelete,
      no: cancelDelete,
    } = confirmation(
      'songDeleteDialog',
      deleteQuestionText,
      'confirmSongDelete',
      'JA, NUMMER VERWIJDEREN',
      'cancelSongDelete',
    );

    // Import
    const importFiles = h('input', {
      type: 'file',
      id: 'importFiles',
      multiple: true,
      accept: '.txt,.json',
    });
    const importButton = button('importSongs', 'IMPORTEREN');
    // A BandHelper export: previewed with the project and user chosen, imported on
    // confirmation.
    const bandHelper = {
      project: textInput('bandHelperProject', { attrs: { list: 'bandHelperProjects' } }),
      projects: h('datalist', { id: 'bandHelperProjects' }),
      user: textInput('bandHelperUser', { attrs: { list: 'bandHelperUsers' } }),
      users: h('datalist', { id: 'bandHelperUsers' }),
      inactive: h('input', { type: 'checkbox', id: 'bandHelperInactive' }),
      summary: h('p', { id: 'bandHelperSummary', attrs: { role: 'status' } }),
      warnings: h('ul', { id: 'bandHelperWarnings', className: 'import-warnings' }),
      layouts: h('ul', { id: 'bandHelperLayouts', className: 'import-layouts' }),
      preview: button('bandHelperPreview', 'OPNIEUW BEKIJKEN'),
      confirm: button('bandHelperConfirm', 'IMPORT BEVESTIGEN', 'primary'),
      cancel: button('bandHelperCancel', 'ANNULEREN'),
    };
    bandHelper.panel = h(
      'div',
      { id: 'bandHelperPanel', className: 'import-preview', hidden: true },
      [
        h('p', { className: 'editor-heading', text: 'BandHelper-export' }),
        field('Project', bandHelper.project),
        bandHelper.projects,
        field('Gebruiker', bandHelper.user),
        bandHelper.users,
        h('label', { className: 'check' }, [
          bandHelper.inactive,
          h('span', { text: 'Ook inactieve rijen' }),
        ]),
        bandHelper.summary,
        h('p', { className: 'field-label', text: 'Meldingen' }),
        bandHelper.warnings,
        h('p', { className: 'field-label', text: 'Layouts' }),
        bandHelper.layouts,
        h('div', { className: 'button-row' }, [
          bandHelper.preview,
          bandHelper.confirm,
          bandHelper.cancel,
        ]),
      ],
    );
    const importSection = section('Importeren', 'importSection', [
      h('p', {
        className: 'muted-line',
        text:
          'Een .txt-bestand wordt één nummer met de bestandsnaam als titel; ' +
          'een .json-bestand bevat een lijst met nummers of is een BandHelper-export, ' +
          'die je eerst als voorbeeld ziet.',
      }),
      importFiles,
      h('div', { className: 'button-row' }, [importButton]),
      bandHelper.panel,
    ]);

    // The song's variant in the view this device shows (song-variant-ui.js), on the desktop.
    const variant = ctx.desktop && root.MorvelSongVariant ? root.MorvelSongVariant(ctx) : null;

    listSection.open = true;
    container.appendChild(listSection);
    container.appendChild(editorSection);
    if (variant) {
      container.appendChild(variant.element);
    }
    container.appendChild(deleteDialog);
    container.appendChild(importSection);

    // A text that passes its field's limit is said at once beside the field, with the limit;
    // a title the field cut short says so under it.
    const limitLine = (id, after) => {
      const line = h('p', { id: id, className: 'field-limit', attrs: { role: 'status' } });
      line.hidden = true;
      after.after(line);
      return line;
    };
    const limitLines = {
      lyrics: limitLine('songLyricsLimit', lyricParts.status),
      chords: limitLine('songChordsLimit', chords.parentNode),
      notes: limitLine('songNotesLimit', notes.parentNode),
    };
    const titleLine = limitLine('songTitleLimit', title.parentNode);
    // Each number field says its range under itself while its text is outside it.
    const numberLines = {};
    function showNumberProblem(item) {
      const problem = numberProblem(item, numberInputs[item.key].value);
      numberLines[item.key].textContent = problem;
      numberLines[item.key].hidden = problem === '';
    }
    for (const item of NUMBER_FIELDS) {
      numberLines[item.key] = limitLine(`${item.id}Range`, numberInputs[item.key].parentNode);
      numberInputs[item.key].addEventListener('input', () => showNumberProblem(item));
    }
    function showLimit(key, text) {
      const problem = textLimitProblem(key, text);
      limitLines[key].textContent = problem;
      limitLines[key].hidden = problem === '';
      return problem;
    }
    function showTitleCut(text) {
      titleLine.textContent = text;
      titleLine.hidden = text === '';
    }
    // The length the title would have had: what the field holds, less the selection that the
    // typed or pasted text replaces, plus that text.
    const titleWants = (added) =>
      title.value.length -
      Math.abs((title.selectionEnd || 0) - (title.selectionStart || 0)) +
      String(added || '').length;
    // A full field takes no more characters and then fires no input event: the cut is said as
    // the text comes.
    const sayIfCut = (added) => {
      const cut = titleCutText(titleWants(added), TITLE_CHARACTERS);
      if (cut) {
        showTitleCut(cut);
      }
    };
    title.addEventListener('paste', (event) => {
      sayIfCut(event.clipboardData && event.clipboardData.getData('text/plain'));
    });
    title.addEventListener('beforeinput', (event) => {
      if (typeof event.data === 'string') {
        sayIfCut(event.data);
      }
    });
    // The engine sends no beforeinput for a key that a full field refuses.
    title.addEventListener('keydown', (event) => {
      if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
        sayIfCut(event.key);
      }
    });
    title.addEventListener('input', () => {
      if (title.value.length < TITLE_CHARACTERS) {
        showTitleCut('');
      }
    });
    chords.addEventListener('input', () => showLimit('chords', chords.value));
    notes.addEventListener('input', () => showLimit('notes', notes.value));
    // Every limit the editor's texts pass now, in the order of the fields; '' when none.
    function limitProblem(lyricsNow) {
      return (
        showLimit('lyrics', lyricsNow) ||
        showLimit('chords', chords.value) ||
        showLimit('notes', notes.value)
      );
    }

    const lyrics = mountLyricEditor(lyricParts, (text, ranges) => {
      lyricText = String(text || '');
      lyricRanges = Array.isArray(ranges) ? ranges : [];
      showLimit('lyrics', lyricText);
    });

    function say(text) {
      result.textContent = text;
    }

    // The page's own refusals go where the controller's would: result line and notice line.
    function refuse(text) {
      say(text);
      ctx.notice(text);
    }

    function presentation() {
      return root.MorvelPresentation || null;
    }

    function colorOptions() {
      return instrument.value === 'guitar' ? GUITAR_COLOR_OPTIONS : BASS_COLOR_OPTIONS;
    }

    function renderColors() {
      const which = instrument.value === 'guitar' ? 'guitar' : 'bass';
      fillSelect(titleColor, colorOptions(), colors[which]);
      const P = presentation();
      let mark = '';
      if (P && typeof P.colorKey === 'function') {
        const doc = {
          tuning: tuning.value || undefined,
          titleColor: colors.bass,
          guitarTitleColor: colors.guitar,
        };
        mark = P.colorKey({ source_fields: { [PRESENTATION_FIELD]: JSON.stringify(doc) } }, which);
      }
      // The reader's mark classes, so the preview shows the colour the list will show.
      colorPreview.className = 'song-color-preview' + (mark ? ' title-mark mark-' + mark : '');
      colorPreview.dataset.color = mark || 'none';
      colorPreview.textContent = title.value.trim() || 'Titel';
    }

    function renderGuitar(song) {
      const P = presentation();
      const setup = P && song && typeof P.guitarSetup === 'function' ? P.guitarSetup(song) : null;
      const line = setup && typeof P.guitarLabel === 'function' ? P.guitarLabel(song) : '';
      guitarLine.textContent = line;
      guitarLine.hidden = !line;
      const practice = setup && typeof setup.notes === 'string' ? setup.notes.trim() : '';
      practiceLine.textContent = practice ? 'Oefenen: ' + practice : '';
      practiceLine.hidden = !practice;
    }

    function load(song, songHeads) {
      loaded = song ? clone(song) : null;
      heads = songHeads || [];
      const record = loaded || newSong();
      const P = presentation();
      const doc = presentationDocument(record);
      editorHeading.textContent = editorHeadingText(loaded);
      saveHint.textContent = saveHintText(loaded);
      title.value = record.title;
      artist.value = record.artist || '';
      active.checked = record.active !== false;
      key.value = record.key || '';
      const tuningKey =
        P && typeof P.tuningKey === 'function' ? P.tuningKey(record) : doc.tuning || '';
      tuning.value = TUNING_OPTIONS.some(([value]) => value === tuningKey) ? tuningKey : '';
      customTuning.value = tuning.value === 'custom' ? collapse(doc.tuningLabel) : '';
      customField.hidden = tuning.value !== 'custom';
      colors.bass =
        P && typeof P.colorChoice === 'function' ? P.colorChoice(record, 'bass') : 'auto';
      colors.guitar =
        P && typeof P.colorChoice === 'function' ? P.colorChoice(record, 'guitar') : 'none';
      const songColors = root.MorvelSongColors;
      instrument.value =
        songColors &&
        typeof songColors.instrument === 'function' &&
        songColors.instrument() === 'guitar'
          ? 'guitar'
          : 'bass';
      for (const item of NUMBER_FIELDS) {
        numberInputs[item.key].value = loaded ? numberText(record[item.key]) : '';
        showNumberProblem(item);
      }
      timeSignature.value = record.time_signature || '';
      lyricText = record.lyrics || '';
      lyricRanges = P && typeof P.ranges === 'function' ? P.ranges(record) : [];
      lyrics.set(lyricText, lyricRanges);
      chords.value = record.chords || '';
      notes.value = record.notes || '';
      limitProblem(lyricText);
      showTitleCut('');
      if (samples) {
        sampleChoice.value = samples.choiceOf(record);
        sampleLine.textContent = samples.fileLine(record, sampleChoice.value);
      }
      renderGuitar(loaded);
      if (variant) {
        variant.load(loaded);
      }
      renderColors();
      hideDelete();
      typedText.hidden = true;
      render(dataOf(ctx)); // The buttons follow what is loaded now.
    }

    // Whether the song in the editor has newer heads in `data` than the ones it was loaded with.
    function changedSince(data) {
      if (!loaded || !data) {
        return false;
      }
      const now = headsOf(data, 'song:' + loaded.id);
      return JSON.stringify(now.slice().sort()) !== JSON.stringify(heads.slice().sort());
    }

    let saving = false; // This editor's own save changes the heads too.
    function showChangedElsewhere(data) {
      const changed = !saving && changedSince(data);
      if (changed) {
        changedText.textContent =
          'Dit nummer is intussen elders gewijzigd. Laad de nieuwe versie; wat je hier typte blijft eronder staan.';
      }
      loadNewer.hidden = !changed;
      changedBox.hidden = !changed && typedText.hidden;
    }

    // The newer version in the editor, with what was typed here kept in view to take over.
    function loadNewerVersion() {
      const data = dataOf(ctx);
      const song = loaded && (data.songs || []).find((item) => item.id === loaded.id);
      if (!song) {
        return;
      }
      const typedLyrics = typeof lyrics.text === 'function' ? lyrics.text() : lyricText;
      const typed =
        'Wat je typte:\nTitel: ' + title.value + (typedLyrics ? '\n\n' + typedLyrics : '');
      load(song, headsOf(data, 'song:' + song.id));
      typedText.textContent = typed;
      typedText.hidden = false;
      changedText.textContent = 'De nieuwe versie staat in de editor.';
      showChangedElsewhere(data);
    }
    loadNewer.addEventListener('click', loadNewerVersion);

    function loadById(id) {
      const data = dataOf(ctx);
      const song = (data.songs || []).find((item) => item.id === id);
      if (song) {
        load(song, headsOf(data, 'song:' + id));
        openSection(editorSection);
      }
    }

    function save() {
      if (ctx.busy()) {
        return;
      }
      const base = loaded || newSong();
      const numbers = readNumberFields(
        Object.fromEntries(NUMBER_FIELDS.map((item) => [item.key, numberInputs[item.key].value])),
      );
      let song = null;
      const P = presentation();
      // The editor's own reading of its text, where it offers one, over the last report.
      if (typeof lyrics.text === 'function') {
        lyricText = lyrics.text();
        lyricRanges = typeof lyrics.ranges === 'function' ? lyrics.ranges() : lyricRanges;
      }
      // A text past its limit is refused here, at once, as the record would refuse it.
      const tooLong = limitProblem(lyricText);
      if (tooLong) {
        refuse(tooLong);
        return;
      }
      const fields = {
        title: title.value,
        artist: artist.value,
        active: active.checked,
        key: key.value,
        timeSignature: timeSignature.value,
        lyrics: lyricText,
        chords: chords.value,
        notes: notes.value,
      };
      if (P && typeof P.saveMetadata === 'function') {
        // The tuning is checked first, before the numbers, as the editor lists them.
        const presented = P.saveMetadata(base, {
          tuning: tuning.value,
          tuningLabel: customTuning.value,
          titleColor: colors.bass,
          guitarTitleColor: colors.guitar,
          lyrics: lyricText,
          ranges: lyricRanges,
        });
        if (!presented.ok) {
          refuse(presented.error);
          return;
        }
        if (numbers.error) {
          refuse(numbers.error);
          return;
        }
        song = buildSong(presented.song, fields, numbers.values);
      } else {
        if (numbers.error) {
          refuse(numbers.error);
          return;
        }
        song = buildSong(base, fields, numbers.values);
      }
      if (samples) {
        song.source_fields = samples.apply(song.source_fields, sampleChoice.value);
      }
      saving = true;
      ctx.action('song/edit', { song: song, heads: heads }, { quiet: true }).then(
        (answer) => {
          saving = false;
          if (answer === undefined) {
            showChangedElsewhere(dataOf(ctx));
            return;
          }
          const data = dataOf(ctx);
          const stored = (data.songs || []).find((item) => item.id === song.id) || song;
          load(stored, headsOf(data, 'song:' + song.id));
          listKey = '';
          render(data);
          songChoice.value = song.id;
          say('Nummer en songtekst opgeslagen.');
          // The way to the next song in view: NIEUW NUMMER stands beside the save button.
          saveRow.scrollIntoView({ block: 'nearest' });
        },
        (error) => {
          saving = false;
          say(errorText(error));
          showChangedElsewhere(dataOf(ctx));
        },
      );
    }

    function hideDelete() {
      pendingDelete = null;
      deleteDialog.hidden = true;
    }

    function askDelete() {
      if (!loaded || ctx.busy()) {
        return;
      }
      ctx.api('song/delete_preview', { id: loaded.id }).then(
        (preview) => {
          pendingDelete = preview;
          deleteQuestionText.textContent = deleteQuestion(preview);
          deleteDialog.hidden = false;
          render(dataOf(ctx));
          confirmDelete.focus();
        },
        (error) => refuse(errorText(error)),
      );
    }

    function confirmDeletion() {
      if (!pendingDelete || ctx.busy()) {
        return;
      }
      const preview = pendingDelete;
      ctx.action('song/delete', preview, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          hideDelete();
          load(null, []);
          say('Nummer verwijderd. Andere nummers, pauzes en MIDI-presets blijven bewaard.');
        },
        (error) => {
          hideDelete();
          say(errorText(error));
        },
      );
    }

    function importSongs() {
      const files = Array.from(importFiles.files || []);
      const problem = checkImportFiles(files);
      if (problem) {
        refuse(problem);
        return;
      }
      if (ctx.busy()) {
        return;
      }
      Promise.all(files.map((file) => file.text()))
        .then((texts) => {
          const entries = [];
          for (let i = 0; i < files.length; i++) {
            const parsed = importEntries(files[i].name, texts[i]);
            if (parsed.error) {
              throw { page: parsed.error };
            }
            if (parsed.bandHelper) {
              if (files.length > 1) {
                throw { page: 'Kies een BandHelper-export als enige bestand' };
              }
              startBandHelper(parsed.bandHelper);
              return { answer: undefined, count: 0 };
            }
            entries.push(...parsed.entries);
          }
          return ctx
            .action('library/import_songs', { songs: entries }, { quiet: true })
            .then((answer) => ({ answer: answer, count: entries.length }));
        })
        .then(
          ({ answer, count }) => {
            if (answer !== undefined) {
              importFiles.value = '';
              say(count + ' nummers overgenomen.');
            }
          },
          (error) => {
            if (error && error.page) {
              refuse(error.page);
            } else {
              say(errorText(error));
            }
          },
        );
    }

    // The export being imported, its songs and the preview last shown (null: none).
    let pendingExport = null;

    function startBandHelper(exported) {
      const scopes = bandHelperScopes(exported);
      fillOptions(bandHelper.projects, scopes.projects);
      fillOptions(bandHelper.users, scopes.users);
      bandHelper.project.value = scopes.projects[0] || '';
      bandHelper.user.value = scopes.users[0] || '';
      bandHelper.inactive.checked = false;
      pendingExport = { exported, request: null };
      bandHelper.panel.hidden = false;
      previewBandHelper();
    }

    function fillOptions(list, values) {
      list.textContent = '';
      for (const value of values) {
        list.appendChild(h('option', { value: value }));
      }
    }

    function bandHelperChoice(data) {
      // A BandHelper setlist imported before is written over, not added once more.
      const existingSetIds = {};
      for (const set of data.sets || []) {
        if (set && typeof set.source_id === 'string' && set.source_id !== '') {
          existingSetIds[set.source_id] = set.id;
        }
      }
      return {
        project: bandHelper.project.value,
        user: bandHelper.user.value,
        includeInactive: bandHelper.inactive.checked,
        existingSetIds,
      };
    }

    function showBandHelperPreview(converted, skipped) {
      bandHelper.summary.textContent =
        'Voorbeeld: ' +
        bandHelperCounts(converted.bundle) +
        '. Er is nog niets opgeslagen; IMPORT BEVESTIGEN neemt dit over.';
      bandHelper.warnings.textContent = '';
      const warnings = skipped.concat(Array.isArray(converted.warnings) ? converted.warnings : []);
      for (const warning of warnings.length > 0 ? warnings : ['Geen meldingen.']) {
        bandHelper.warnings.appendChild(h('li', { text: String(warning) }));
      }
      bandHelper.layouts.textContent = '';
      const layouts = bandHelperLayoutNames(converted.layouts);
      for (const name of layouts.length > 0 ? layouts : ['Geen layouts in deze export.']) {
        bandHelper.layouts.appendChild(h('li', { text: name }));
      }
    }

    async function previewBandHelper() {
      if (!pendingExport || ctx.busy()) {
        return;
      }
      const data = dataOf(ctx);
      const gathered = bandHelperSongs(pendingExport.exported, data.songs, newId);
      const request = bandHelperRequest(
        pendingExport.exported,
        gathered.songs,
        bandHelperChoice(data),
        data.item_heads || {},
      );
      pendingExport.request = null;
      bandHelper.confirm.disabled = true;
      bandHelper.summary.textContent = 'Voorbeeld wordt gemaakt…';
      say(''); // A refusal of an earlier edit is no part of this preview.
      bandHelper.warnings.textContent = '';
      bandHelper.layouts.textContent = '';
      let converted;
      try {
        converted = await ctx.api('library/preview_bandhelper', request);
      } catch (error) {
        bandHelper.summary.textContent = errorText(error);
        refuse(errorText(error));
        return;
      }
      if (!pendingExport || !plainObject(converted)) {
        return;
      }
      pendingExport.request = request;
      pendingExport.skipped = gathered.skipped;
      showBandHelperPreview(converted, gathered.skipped);
      bandHelper.confirm.disabled = ctx.busy();
      bandHelper.summary.dataset.counts = bandHelperCounts(converted.bundle);
    }

    function closeBandHelper() {
      pendingExport = null;
      bandHelper.panel.hidden = true;
      importFiles.value = '';
    }

    async function confirmBandHelper() {
      if (!pendingExport || !pendingExport.request || ctx.busy()) {
        return;
      }
      const counts = bandHelper.summary.dataset.counts || '';
      let answer;
      try {
        answer = await ctx.action('library/import_bandhelper', pendingExport.request, {
          quiet: true,
        });
      } catch (error) {
        say(errorText(error)); // The notice line has the controller's sentence too.
        return;
      }
      if (answer === undefined) {
        return;
      }
      closeBandHelper();
      listKey = '';
      render(dataOf(ctx));
      say('BandHelper-export geïmporteerd: ' + counts + '.');
    }

    bandHelper.preview.addEventListener('click', previewBandHelper);
    bandHelper.confirm.addEventListener('click', confirmBandHelper);
    bandHelper.cancel.addEventListener('click', closeBandHelper);
    // A changed choice makes the preview shown stale: only a new one can be confirmed.
    for (const control of [bandHelper.project, bandHelper.user, bandHelper.inactive]) {
      control.addEventListener('change', () => {
        if (pendingExport) {
          pendingExport.request = null;
          bandHelper.confirm.disabled = true;
          bandHelper.summary.textContent = 'Keuze gewijzigd: bekijk het voorbeeld opnieuw.';
        }
      });
    }

    search.addEventListener('input', () => render(dataOf(ctx)));
    songChoice.addEventListener('change', () => render(dataOf(ctx)));
    search.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && songChoice.value) {
        loadById(songChoice.value);
      }
    });
    editButton.addEventListener('click', () => loadById(songChoice.value));
    const startNewSong = () => {
      load(null, []);
      openSection(editorSection);
      editorHeading.scrollIntoView({ block: 'nearest' });
      title.focus();
    };
    newButton.addEventListener('click', startNewSong);
    nextNewButton.addEventListener('click', startNewSong);
    tuning.addEventListener('change', () => {
      customField.hidden = tuning.value !== 'custom';
      renderColors();
      if (tuning.value === 'custom') {
        customTuning.focus();
      }
    });
    instrument.addEventListener('change', renderColors);
    titleColor.addEventListener('change', () => {
      colors[instrument.value === 'guitar' ? 'guitar' : 'bass'] = titleColor.value;
      renderColors();
    });
    title.addEventListener('input', () => {
      colorPreview.textContent = title.value.trim() || 'Titel';
    });
    saveButton.addEventListener('click', save);
    deleteButton.addEventListener('click', askDelete);
    confirmDelete.addEventListener('click', confirmDeletion);
    cancelDelete.addEventListener('click', hideDelete);
    importButton.addEventListener('click', importSongs);

    const editorControls = [
      title,
      artist,
      active,
      key,
      tuning,
      customTuning,
      instrument,
      titleColor,
      timeSignature,
      chords,
      notes,
      ...Object.values(numberInputs),
    ];

    function render(data) {
      const busy = ctx.busy();
      showChangedElsewhere(data);
      const songs = sortedSongs(data.songs);
      const checked = listKey !== '' && listFor.songs === songs && listFor.query === search.value;
      listFor = { songs, query: search.value };
      const shown = checked ? null : filterSongs(songs, search.value);
      const nextKey = checked
        ? listKey
        : JSON.stringify([search.value, shown.map((song) => [song.id, song.title, song.artist])]);
      if (nextKey !== listKey) {
        listKey = nextKey;
        const chosen = songChoice.value || (loaded && loaded.id) || '';
        fillSelect(
          songChoice,
          shown.map((song) => [song.id, songLabel(song)]),
        );
        songChoice.value = shown.some((song) => song.id === chosen)
          ? chosen
          : shown.length
            ? shown[0].id
            : '';
      }
      const labels = tuningLabels(data.songs);
      const nextLabels = labels.join('\n');
      if (nextLabels !== labelsKey) {
        labelsKey = nextLabels;
        customTunings.textContent = '';
        for (const label of labels) {
          customTunings.appendChild(h('option', { value: label }));
        }
      }
      lock(editorControls, busy);
      if (lyricsLocked !== busy) {
        lyricsLocked = busy;
        lyrics.setReadOnly(busy);
      }
      editButton.disabled = busy || !songChoice.value;
      newButton.disabled = busy;
      nextNewButton.disabled = busy;
      saveButton.disabled = busy;
      deleteButton.disabled = busy || !loaded;
      confirmDelete.disabled = busy || !pendingDelete;
      importButton.disabled = busy;
      importFiles.disabled = busy;
      bandHelper.preview.disabled = busy;
      bandHelper.confirm.disabled = busy || !pendingExport || !pendingExport.request;
      if (variant) {
        variant.render(data);
      }
    }

    load(null, []);

    return {
      render: render,
      focusSearch() {
        openSection(listSection);
        search.focus();
      },
      escape() {
        if (!deleteDialog.hidden) {
          hideDelete();
          return true;
        }
        return false;
      },
    };
  }

  root.MorvelSongArea = songArea;
})(typeof window !== 'undefined' ? window : globalThis);
