// The agenda area ("Agenda"): the band's appointments with their dates, the link of an
// appointment to a setlist, refreshing the feed, linking a feed address and importing an ICS
// file.
//
// Installs `initAgendaControls`. Appointments come from the snapshot's "agenda" and are
// never edited here beyond their setlist link; dates are shown in the appointment's own
// zone, because a gig in another country starts at the time on its poster, not at the time
// on this computer's clock.
(function (root) {
  'use strict';

  const MAX_ICS_BYTES = 2 * 1024 * 1024;
  const DAY_MS = 86400000;
  const WEEKDAYS = ['zo', 'ma', 'di', 'wo', 'do', 'vr', 'za'];
  const MONTHS = [
    'januari',
    'februari',
    'maart',
    'april',
    'mei',
    'juni',
    'juli',
    'augustus',
    'september',
    'oktober',
    'november',
    'december',
  ];

  // ---------------------------------------------------------------------------------------
  // Dates and times

  // An RFC 3339 date-time as milliseconds since 1970, or NaN. Written out by hand because
  // the feed's forms (lower-case "t" and "z", a leap second) are not all Date.parse's.
  function parseInstant(text) {
    const match =
      /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.exec(
        String(text || ''),
      );
    if (!match) {
      return NaN;
    }
    const [, y, mo, d, h, mi, s, fraction, zone] = match;
    let ms = Date.UTC(+y, +mo - 1, +d, +h, +mi, Math.min(+s, 59));
    if (fraction) {
      ms += Math.floor(Number('0' + fraction) * 1000);
    }
    if (zone !== 'Z' && zone !== 'z') {
      const sign = zone[0] === '-' ? -1 : 1;
      ms -= sign * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60000;
    }
    return ms;
  }

  function parseDate(text) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    return match ? { year: +match[1], month: +match[2], day: +match[3] } : null;
  }

  const formatters = new Map();

  function formatterFor(zone) {
    const key = zone || '';
    if (!formatters.has(key)) {
      let formatter = null;
      try {
        formatter = new Intl.DateTimeFormat('en-US', {
          timeZone: zone || undefined,
          hourCycle: 'h23',
          year: 'numeric',
          month: 'numeric',
          day: 'numeric',
          hour: 'numeric',
          minute: 'numeric',
        });
      } catch (error) {
        formatter = null; // A zone this engine does not know; the caller falls back.
      }
      formatters.set(key, formatter);
    }
    return formatters.get(key);
  }

  // The wall-clock fields of instant `ms` in `zone` (the device's own zone when empty);
  // null when the zone is unknown here.
  function zoneFields(ms, zone) {
    const formatter = formatterFor(zone);
    if (!formatter || !Number.isFinite(ms)) {
      return null;
    }
    const fields = {};
    for (const part of formatter.formatToParts(new Date(ms))) {
      if (part.type !== 'literal') {
        fields[part.type] = Number(part.value);
      }
    }
    return {
      year: fields.year,
      month: fields.month,
      day: fields.day,
      hour: fields.hour % 24,
      minute: fields.minute,
    };
  }

  // Fields of a date-time text, as the zone shows it, or as written when the zone is unknown.
  function localFields(text, zone) {
    const fields = zoneFields(parseInstant(text), zone);
    if (fields) {
      return fields;
    }
    const match = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2})/.exec(String(text || ''));
    return match
      ? { year: +match[1], month: +match[2], day: +match[3], hour: +match[4], minute: +match[5] }
      : null;
  }

  function twoDigits(n) {
    return String(n).padStart(2, '0');
  }

  function dateText(date) {
    const weekday = new Date(Date.UTC(date.year, date.month - 1, date.day)).getUTCDay();
    return WEEKDAYS[weekday] + ' ' + date.day + ' ' + MONTHS[date.month - 1] + ' ' + date.year;
  }

  function timeText(fields) {
    return twoDigits(fields.hour) + ':' + twoDigits(fields.minute);
  }

  function sameDay(a, b) {
    return a.year === b.year && a.month === b.month && a.day === b.day;
  }

  function dayBefore(date) {
    const ms = Date.UTC(date.year, date.month - 1, date.day) - DAY_MS;
    const d = new Date(ms);
    return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
  }

  function isoDate(fields) {
    return fields.year + '-' + twoDigits(fields.month) + '-' + twoDigits(fields.day);
  }

  // The date line of an appointment: its days or its times, then its status marks.
  function eventDateText(event) {
    let text = '';
    if (event.all_day) {
      const first = parseDate(event.start);
      const after = parseDate(event.end);
      if (first) {
        text = dateText(first);
        const last = after ? dayBefore(after) : first;
        if (!sameDay(first, last)) {
          text += ' t/m ' + dateText(last);
        }
      }
      text += ' · hele dag';
    } else {
      const start = localFields(event.start, event.zone);
      const end = localFields(event.end, event.zone);
      if (start) {
        text = dateText(start) + ' ' + timeText(start);
        if (end && parseInstant(event.end) !== parseInstant(event.start)) {
          text += ' – ' + (sameDay(start, end) ? '' : dateText(end) + ' ') + timeText(end);
        }
      }
    }
    if (event.cancelled) {
      text += ' · geannuleerd';
    }
    if (event.source_present === false) {
      text += ' · niet meer in bronagenda';
    }
    return text;
  }

  // Gone from the feed, ended, or (all day) today in its zone has reached its end date.
  function isPast(event, nowMs) {
    if (event.source_present === false) {
      return true;
    }
    if (event.all_day) {
      const today = zoneFields(nowMs, event.zone) || zoneFields(nowMs, '');
      return isoDate(today) >= String(event.end);
    }
    const end = parseInstant(event.end);
    return Number.isFinite(end) && end < nowMs;
  }

  // The start as an instant; an all-day start counts from midnight in its zone.
  function startInstant(event) {
    if (!event.all_day) {
      const ms = parseInstant(event.start);
      return Number.isFinite(ms) ? ms : Infinity;
    }
    const date = parseDate(event.start);
    if (!date) {
      return Infinity;
    }
    const utc = Date.UTC(date.year, date.month - 1, date.day);
    const fields = zoneFields(utc, event.zone);
    if (!fields) {
      return utc;
    }
    const offset =
      Date.UTC(fields.year, fields.month - 1, fields.day, fields.hour, fields.minute) - utc;
    return utc - offset;
  }

  function sortEvents(events) {
    return events
      .map((event) => ({ event: event, at: startInstant(event) }))
      .sort((a, b) => {
        if (a.at !== b.at) {
          return a.at < b.at ? -1 : 1;
        }
        const x = String(a.event.id);
        const y = String(b.event.id);
        return x < y ? -1 : x > y ? 1 : 0;
      })
      .map((entry) => entry.event);
  }

  // The device's own clock, for the refresh line.
  function localTimeText(text) {
    const fields = zoneFields(parseInstant(text), '');
    return fields ? dateText(fields) + ' ' + timeText(fields) : String(text || '');
  }

  // ---------------------------------------------------------------------------------------
  // Area texts

  function feedStateText(data) {
    const cloud = data && data.cloud;
    if (
      (data && data.agenda_automatic) ||
      (cloud && cloud.configured === true && cloud.enabled === true)
    ) {
      return 'De bandagenda wordt automatisch bijgewerkt via je bestaande bandkoppeling.';
    }
    if (data && data.agenda_configured) {
      return 'MORVEL-agenda gekoppeld. Het adres blijft alleen op dit apparaat.';
    }
    if (data && Array.isArray(data.agenda) && data.agenda.length > 0) {
      // Imported (or received from the band): nothing to import first any more; a link helps.
      return 'Afspraken staan op dit apparaat. Koppel de agenda om ze automatisch bij te werken.';
    }
    return 'Koppel de agenda of importeer een ICS-bestand.';
  }

  function cacheLineText(data) {
    if (data && typeof data.agenda_refreshed_at === 'string' && data.agenda_refreshed_at) {
      return 'Opgeslagen op dit apparaat · bijgewerkt ' + localTimeText(data.agenda_refreshed_at);
    }
    if (data && Array.isArray(data.agenda) && data.agenda.length > 0) {
      return 'Opgeslagen afspraken · nog niet rechtstreeks bijgewerkt op dit apparaat.';
    }
    return 'Nog geen agenda op dit apparaat.';
  }

  // What the list shows: the sorted appointments, without the past ones unless asked.
  function visibleEvents(events, showPast, nowMs) {
    const sorted = sortEvents(Array.isArray(events) ? events : []);
    const past = sorted.filter((event) => isPast(event, nowMs));
    return {
      shown: showPast ? sorted : sorted.filter((event) => !isPast(event, nowMs)),
      pastCount: past.length,
      total: sorted.length,
    };
  }

  function emptyText(total) {
    return total > 0
      ? 'Geen komende afspraken. Je kunt eerdere afspraken tonen.'
      : 'Nog geen afspraken. Werk de agenda bij of importeer een ICS-bestand.';
  }

  function statusText(event) {
    if (event.cancelled) {
      return 'Geannuleerd';
    }
    if (event.source_present === false) {
      return 'Niet meer in de bronagenda; bewaard op dit apparaat.';
    }
    return '';
  }

  // The setlist choice of an appointment; a link to a setlist that no longer exists stays
  // visible as such, so saving does not drop it unseen.
  function setOptions(event, sets) {
    const options = [{ value: '', label: 'Geen diredadi gekoppeld' }];
    for (const set of Array.isArray(sets) ? sets : []) {
      options.push({ value: set.id, label: set.name });
    }
    if (event && event.set_id && !options.some((option) => option.value === event.set_id)) {
      options.push({ value: event.set_id, label: 'Gekoppelde diredadi ontbreekt' });
    }
    return options;
  }

  function agendaHeads(data) {
    const heads = {};
    const all = (data && data.item_heads) || {};
    for (const key of Object.keys(all)) {
      if (key.startsWith('agenda:')) {
        heads[key] = all[key];
      }
    }
    return heads;
  }

  // Now, as the RFC 3339 UTC text the import records as its refresh time.
  function fetchedAtNow(nowMs) {
    return new Date(nowMs).toISOString().replace(/\.\d{3}Z$/, 'Z');
  }

  // ---------------------------------------------------------------------------------------
  // The area

  // The shared element builder (dom-kit.js, loaded before this script; required in node).
  const { h } = root.MorvelDom || require('./dom-kit.js');

  // A refusal as its sentence, whatever shape the rejection had.
  const { errorText } = root.MorvelDom || require('./dom-kit.js');

  function section(title, id, body) {
    return h('details', { className: 'section agenda-section', id: id }, [
      h('summary', { text: title }),
      h('div', { className: 'section-body' }, body),
    ]);
  }

  function initAgendaControls(ctx) {
    const container = document.getElementById('agendaArea');
    if (!container) {
      return null;
    }
    let selectedId = '';
    let showPast = false;
    let listKey = '';
    let detailKey = '';
    let chosenSet = null; // The choice being made, with the heads read when it was made.

    const feedState = h('p', { id: 'agendaFeedState', className: 'agenda-feed-state' });
    const cacheLine = h('p', { id: 'agendaCacheLine', className: 'agenda-cache-line muted-line' });
    const pastBox = h('input', { type: 'checkbox', id: 'agendaShowPast' });
    const pastLabel = h('span', { text: 'Eerdere afspraken' });
    const list = h('div', { id: 'agendaList', className: 'agenda-list', attrs: { role: 'list' } });
    const empty = h('p', { id: 'agendaEmpty', className: 'agenda-empty muted-line', hidden: true });

    const detailTitle = h('h3', { id: 'agendaDetailTitle' });
    const detailDate = h('p', { id: 'agendaDetailDate' });
    const detailStatus = h('p', { id: 'agendaDetailStatus', className: 'agenda-status' });
    const detailLocation = h('p', { id: 'agendaDetailLocation' });
    const detailDescription = h('p', {
      id: 'agendaDetailDescription',
      className: 'agenda-description',
    });
    const setSelect = h('select', { id: 'agendaSetSelect', attrs: { 'aria-label': 'Diredadi' } });
    const linkButton = h('button', { type: 'button', id: 'agendaLink', text: 'KOPPELEN' });
    const openButton = h('button', {
      type: 'button',
      id: 'agendaOpenSet',
      text: 'DIREDADI OPENEN',
    });
    const detail = h('div', { id: 'agendaDetail', className: 'agenda-detail', hidden: true }, [
      detailTitle,
      detailDate,
      detailStatus,
      detailLocation,
      detailDescription,
      h('label', { className: 'field' }, [
        h('span', { className: 'field-label', text: 'Diredadi' }),
        setSelect,
      ]),
      h('div', { className: 'button-row' }, [linkButton, openButton]),
    ]);

    const refreshButton = h('button', { type: 'button', id: 'agendaRefresh', text: 'BIJWERKEN' });
    const feedField = h('input', {
      type: 'url',
      id: 'agendaFeedUrl',
      autocomplete: 'off',
      spellcheck: false,
      attrs: { 'aria-label': 'Adres van de agendafeed' },
    });
    const feedButton = h('button', {
      type: 'button',
      id: 'agendaFeedSave',
      text: 'OPSLAAN EN OPHALEN',
    });
    const icsField = h('input', {
      type: 'file',
      id: 'agendaIcsFile',
      accept: '.ics,text/calendar',
    });
    const icsButton = h('button', {
      type: 'button',
      id: 'agendaIcsImport',
      text: 'ICS IMPORTEREN',
    });
    const result = h('p', {
      id: 'agendaResult',
      className: 'area-result',
      attrs: { 'aria-live': 'polite' },
    });

    const appointments = section('Afspraken', 'agendaAppointments', [
      feedState,
      cacheLine,
      h('label', { className: 'check' }, [pastBox, pastLabel]),
      list,
      empty,
      detail,
    ]);
    appointments.open = true;
    container.appendChild(appointments);
    container.appendChild(
      section('Agenda bijwerken', 'agendaSource', [
        h('div', { className: 'button-row' }, [refreshButton]),
        h('label', { className: 'field' }, [
          h('span', { className: 'field-label', text: 'Adres van de MORVEL-agendafeed' }),
          feedField,
        ]),
        h('div', { className: 'button-row' }, [feedButton]),
        h('label', { className: 'field' }, [
          h('span', { className: 'field-label', text: 'ICS-bestand' }),
          icsField,
        ]),
        h('div', { className: 'button-row' }, [icsButton]),
      ]),
    );
    container.appendChild(result);

    function say(text) {
      result.textContent = text;
    }

    function events() {
      const data = ctx.data();
      return (data && Array.isArray(data.agenda) && data.agenda) || [];
    }

    function selectedEvent() {
      return events().find((event) => event.id === selectedId) || null;
    }

    // A sentence from the action layer, in the result line; the notice line has it already.
    function failed(error) {
      say(errorText(error));
    }

    function refreshAgenda() {
      if (ctx.busy()) {
        return Promise.resolve();
      }
      say('Agenda ophalen…');
      return ctx
        .action('agenda/refresh', {}, { quiet: true })
        .then(() => ctx.refresh())
        .then(
          () => say('Agenda bijgewerkt. Afspraken blijven ook offline beschikbaar.'),
          (error) => say(errorText(error) + ' Je opgeslagen agenda blijft beschikbaar.'),
        );
    }

    pastBox.addEventListener('change', () => {
      showPast = pastBox.checked;
      render(ctx.data());
    });

    setSelect.addEventListener('change', () => {
      const data = ctx.data();
      const heads = (data && data.item_heads && data.item_heads['agenda:' + selectedId]) || [];
      chosenSet = { id: selectedId, value: setSelect.value, heads: heads.slice() };
      renderDetailButtons();
    });

    linkButton.addEventListener('click', () => {
      const event = selectedEvent();
      if (!event || ctx.busy()) {
        return;
      }
      const data = ctx.data();
      const choice =
        chosenSet && chosenSet.id === event.id
          ? chosenSet
          : {
              value: setSelect.value,
              heads: (
                (data && data.item_heads && data.item_heads['agenda:' + event.id]) ||
                []
              ).slice(),
            };
      ctx
        .action(
          'agenda/link_set',
          { id: event.id, set_id: choice.value === '' ? null : choice.value, heads: choice.heads },
          { quiet: true },
        )
        .then((answer) => {
          if (answer !== undefined) {
            chosenSet = null;
            detailKey = '';
            say('Diredadikoppeling opgeslagen.');
            render(ctx.data());
          }
        }, failed);
    });

    openButton.addEventListener('click', () => {
      const event = selectedEvent();
      if (!event || !event.set_id || ctx.busy()) {
        return;
      }
      ctx.action('set/select', { id: event.set_id }, { quiet: true }).then((answer) => {
        if (answer !== undefined) {
          ctx.workspaces.close();
        }
      }, failed);
    });

    refreshButton.addEventListener('click', () => {
      refreshAgenda();
    });

    feedButton.addEventListener('click', () => {
      const url = feedField.value.trim();
      if (!url) {
        say('Plak eerst het adres van de MORVEL-agendafeed.');
        return;
      }
      if (ctx.busy()) {
        return;
      }
      ctx.action('agenda/feed', { url: url }, { quiet: true }).then((answer) => {
        if (answer !== undefined) {
          feedField.value = '';
          return refreshAgenda();
        }
        return undefined;
      }, failed);
    });

    icsButton.addEventListener('click', () => {
      const file = icsField.files && icsField.files[0];
      if (!file || file.size > MAX_ICS_BYTES) {
        say('Kies een ICS-bestand van maximaal 2 MiB.');
        return;
      }
      if (ctx.busy()) {
        return;
      }
      file
        .text()
        .then((ics) => {
          const body = {
            ics: ics,
            heads: agendaHeads(ctx.data()),
            fetched_at: fetchedAtNow(Date.now()),
          };
          return ctx.api('agenda/preview_ics', body).then(
            () => ctx.action('agenda/import_ics', body, { quiet: true }),
            (error) => {
              ctx.notice(errorText(error));
              throw error;
            },
          );
        })
        .then((answer) => {
          if (answer !== undefined) {
            icsField.value = '';
            say('Agenda overgenomen; bestaande diredadikoppelingen zijn behouden.');
          }
        }, failed);
    });

    function renderList(data, view) {
      list.textContent = '';
      for (const event of view.shown) {
        const button = h(
          'button',
          {
            type: 'button',
            className: 'agenda-item' + (event.id === selectedId ? ' selected' : ''),
            attrs: { role: 'listitem', 'data-busy-free': '' },
          },
          [
            h('span', { className: 'agenda-item-title', text: event.title }),
            h('span', { className: 'agenda-item-date', text: eventDateText(event) }),
          ],
        );
        if (event.cancelled) {
          button.classList.add('cancelled');
        }
        button.setAttribute('aria-pressed', event.id === selectedId ? 'true' : 'false');
        button.addEventListener('click', () => {
          selectedId = event.id === selectedId ? '' : event.id;
          chosenSet = null;
          listKey = '';
          detailKey = '';
          render(ctx.data());
        });
        list.appendChild(button);
      }
      empty.hidden = view.shown.length > 0;
      empty.textContent = emptyText(view.total);
    }

    function renderDetail(data, event) {
      detail.hidden = !event;
      if (!event) {
        return;
      }
      detailTitle.textContent = event.title;
      detailDate.textContent = eventDateText(event);
      const status = statusText(event);
      detailStatus.textContent = status;
      detailStatus.hidden = !status;
      detailLocation.textContent = event.location || '';
      detailLocation.hidden = !event.location;
      detailDescription.textContent = event.description || '';
      detailDescription.hidden = !event.description;
      setSelect.textContent = '';
      for (const option of setOptions(event, data && data.sets)) {
        setSelect.appendChild(h('option', { value: option.value, text: option.label }));
      }
      setSelect.value =
        chosenSet && chosenSet.id === event.id ? chosenSet.value : event.set_id || '';
    }

    function renderDetailButtons() {
      const data = ctx.data();
      const event = selectedEvent();
      const busy = ctx.busy();
      const sets = (data && data.sets) || [];
      linkButton.disabled = busy || !event || setSelect.value === ((event && event.set_id) || '');
      openButton.disabled =
        busy || !event || !event.set_id || !sets.some((set) => set.id === event.set_id);
      setSelect.disabled = busy || !event;
    }

    function render(data) {
      const busy = ctx.busy();
      feedState.textContent = feedStateText(data);
      cacheLine.textContent = cacheLineText(data);
      const now = Date.now();
      const view = visibleEvents(data && data.agenda, showPast, now);
      if (selectedId && !events().some((event) => event.id === selectedId)) {
        selectedId = '';
        chosenSet = null;
      }
      pastLabel.textContent = 'Eerdere afspraken (' + view.pastCount + ')';
      const key = JSON.stringify([data && data.agenda, showPast, selectedId, view.shown.length]);
      if (key !== listKey) {
        listKey = key;
        renderList(data, view);
      }
      const event = selectedEvent();
      const nextDetailKey = JSON.stringify([
        event,
        data && data.sets && data.sets.map((s) => [s.id, s.name]),
      ]);
      if (nextDetailKey !== detailKey) {
        detailKey = nextDetailKey;
        renderDetail(data, event);
      }
      renderDetailButtons();
      for (const control of [refreshButton, feedButton, icsButton, feedField, icsField]) {
        control.disabled = busy;
      }
    }

    return { render: render };
  }

  root.initAgendaControls = initAgendaControls;

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      parseInstant,
      eventDateText,
      isPast,
      sortEvents,
      visibleEvents,
      feedStateText,
      cacheLineText,
      emptyText,
      statusText,
      setOptions,
      agendaHeads,
      fetchedAtNow,
    };
  }
})(typeof window !== 'undefined' ? window : globalThis);
