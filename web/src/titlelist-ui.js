// A list of titles as a new setlist, in the area "Diredadien": titles pasted or typed one a
// line and a name become a setlist through "library/import_titles", which uses the songs
// the library already has by title and creates the others. The page's own checks say a
// refusal under the field it concerns before anything is sent.
//
// Installs `MorvelTitleList` ({request, placeOf, create}). library-sets-ui.js shows the
// section below its editor and opens the new setlist.
(function (root) {
  'use strict';

  const MAX_TITLES = 300;
  const MAX_TITLE = 80;
  const MAX_NAME = 80;
  const COUNT_REFUSED = 'Gebruik1..300 titels';
  const NAME_REFUSED = 'Diredadinaam ongeldig';
  const TITLE_REFUSED = 'Titel ongeldig';
  const TITLES_REFUSED = 'Titels moeten geldig en uniek zijn';

  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

  // Unicode white space at both ends, as the controller trims.
  function trim(text) {
    return text.replace(/^[\s\u0085]+|[\s\u0085]+$/gu, '');
  }

  function characters(text) {
    return Array.from(text).length;
  }

  // The body of "library/import_titles" for the typed `name` and `text` (one title a line;
  // empty lines are left out), or the sentence that refuses it with the field it belongs
  // under: {body} or {error, field: "titles" | "name"}. An empty name leaves the name to the
  // controller ("Mijn diredadi").
  function request(name, text) {
    const titles = String(text)
      .split(/\r\n|\r|\n/)
      .map(trim)
      .filter((title) => title !== '');
    if (titles.length < 1 || titles.length > MAX_TITLES) {
      return { error: COUNT_REFUSED, field: 'titles' };
    }
    const setName = trim(String(name));
    if (characters(setName) > MAX_NAME) {
      return { error: NAME_REFUSED, field: 'name' };
    }
    const seen = new Set();
    for (const title of titles) {
      if (characters(title) > MAX_TITLE || CONTROL.test(title) || seen.has(title)) {
        return { error: TITLES_REFUSED, field: 'titles' };
      }
      seen.add(title);
    }
    const body = { songs: titles };
    if (setName !== '') {
      body.name = setName;
    }
    return { body };
  }

  // Where a sentence the controller answered belongs.
  function placeOf(sentence) {
    if (sentence === NAME_REFUSED) {
      return 'name';
    }
    if ([COUNT_REFUSED, TITLE_REFUSED, TITLES_REFUSED].includes(sentence)) {
      return 'titles';
    }
    return 'result';
  }

  function madeText(setName, count, created) {
    return (
      'Diredadi “' +
      setName +
      '” gemaakt met ' +
      (count === 1 ? '1 nummer' : count + ' nummers') +
      (created === 0 ? ', alle al in de bibliotheek.' : ', waarvan ' + created + ' nieuw.')
    );
  }

  // The section. `hooks`: {say(text), made(id)}: the area's result line, the setlist made.
  // Answers {element, render(data)}.
  function create(ctx, hooks) {
    const { h, button, kit, errorText } = root.MorvelDom;
    const { textInput, field, section, lock } = kit;

    const name = textInput('titleListName', { maxLength: MAX_NAME, placeholder: 'Mijn diredadi' });
    const nameProblem = h('p', { id: 'titleListNameProblem', className: 'field-limit' });
    const titles = h('textarea', {
      id: 'titleListText',
      className: 'title-list-text',
      rows: 8,
      spellcheck: false,
    });
    const titlesProblem = h('p', { id: 'titleListProblem', className: 'field-limit' });
    const makeButton = button('titleListMake', 'DIREDADI MAKEN', 'primary');

    const element = section(
      'Titels als diredadi',
      'setTitleListSection',
      [
        h('p', {
          className: 'muted-line',
          text: 'Eén titel per regel. Bestaande nummers worden gebruikt, de andere worden nieuw aangemaakt.',
        }),
        field('Titels', titles),
        titlesProblem,
        field('Naam', name),
        nameProblem,
        h('div', { className: 'button-row' }, [makeButton]),
      ],
      'library-section',
    );

    function show(outcome) {
      titlesProblem.textContent = outcome.field === 'titles' ? outcome.error : '';
      nameProblem.textContent = outcome.field === 'name' ? outcome.error : '';
    }

    // The page's checks at once, as the fields change; an empty list says nothing yet.
    function check() {
      const outcome = request(name.value, titles.value);
      if (titles.value.trim() === '' && outcome.field === 'titles') {
        show({});
      } else {
        show(outcome);
      }
      return outcome;
    }

    function make() {
      if (ctx.busy()) {
        return;
      }
      const outcome = request(name.value, titles.value);
      show(outcome);
      if (outcome.error) {
        return;
      }
      const known = new Set(((ctx.data() || {}).songs || []).map((song) => song.id));
      ctx.action('library/import_titles', outcome.body, { quiet: true }).then(
        (answer) => {
          if (answer === undefined) {
            return;
          }
          const data = ctx.data() || {};
          const id = typeof data.active_set === 'string' ? data.active_set : '';
          const set = (data.sets || []).find((item) => item.id === id);
          titles.value = '';
          name.value = '';
          show({});
          if (set) {
            const created = set.songs.filter((song) => !known.has(song)).length;
            hooks.made(id);
            hooks.say(madeText(set.name, set.songs.length, created));
          }
        },
        (error) => {
          const sentence = errorText(error);
          const place = placeOf(sentence);
          if (place === 'result') {
            hooks.say(sentence);
          } else {
            show({ error: sentence, field: place });
          }
        },
      );
    }

    titles.addEventListener('input', check);
    name.addEventListener('input', check);
    makeButton.addEventListener('click', make);

    return {
      element,
      render() {
        const busy = ctx.busy();
        lock([name, titles], busy);
        makeButton.disabled = busy;
      },
    };
  }

  const exported = Object.freeze({ request, placeOf, madeText, create });
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = exported;
  }
  root.MorvelTitleList = exported;
})(typeof window !== 'undefined' ? window : globalThis);
