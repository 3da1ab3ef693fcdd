// How presets are carried out ("Uitvoering van presets") in the settings area: all presets,
// the serial queue, wrap-around, the waits between presets and after a part, and the order
// of the parts, saved whole with "midi/settings".
//
// Installs `initPresetControls`, the area. It builds with the helpers of midi-ui.js
// (`MorvelMidi`, there by the time the page creates its areas) and the form kit of dom-kit.js.
(function (root) {
  'use strict';

  if (typeof module === 'object' && module.exports) {
    module.exports = {};
    return;
  }

  const doc = root.document;

  function initPresetControls(ctx) {
    const area = doc.getElementById('settingsArea');
    if (!area || !ctx.desktop) {
      return null;
    }
    const { isObject, triggerSettings } = root.MorvelMidi;
    const { h, button, input, field, check, section, errorText } = root.MorvelDom.kit;
    const data = () => ctx.data();

    // --- Trigger settings --------------------------------------------------------------
    const setAll = h('input', { type: 'checkbox', id: 'triggerAllPresets' });
    const setSerial = h('input', { type: 'checkbox', id: 'triggerSerialQueue' });
    const setWrap = h('input', { type: 'checkbox', id: 'triggerWrap' });
    const setBetween = input('triggerBetween', { inputMode: 'numeric' });
    const setAfter = input('triggerAfter', { inputMode: 'numeric' });
    const setOrder = input('triggerOrder');
    const settingsResult = h('p', {
      className: 'result-line',
      id: 'triggerResult',
      attrs: { role: 'status' },
    });
    const settingsSave = button('triggerSave', 'INSTELLINGEN OPSLAAN', 'primary');
    const settingsSection = section('Uitvoering van presets', 'triggerSection', [
      check(setAll, 'Alle presets'),
      check(setSerial, 'Presets na elkaar (wachtrij)'),
      check(setWrap, 'Rondgaan na de laatste preset'),
      field('Tijd tussen presets (ms)', setBetween),
      field('Tijd na een onderdeel (ms)', setAfter),
      field('Volgorde van de onderdelen', setOrder),
      settingsSave,
      settingsResult,
    ]);
    let settingsKey = null;
    settingsSave.addEventListener('click', async () => {
      if (ctx.busy()) {
        return;
      }
      const built = triggerSettings(data() && data().trigger_settings, {
        allPresets: setAll.checked,
        serialQueue: setSerial.checked,
        wrap: setWrap.checked,
        between: setBetween.value,
        after: setAfter.value,
        order: setOrder.value,
      });
      if (built.error) {
        settingsResult.textContent = built.error;
        return;
      }
      try {
        const answer = await ctx.action('midi/settings', built.settings, { quiet: true });
        if (answer !== undefined) {
          settingsKey = null;
          settingsResult.textContent = 'Triggerinstellingen opgeslagen. Er is niets verstuurd.';
        }
      } catch (error) {
        settingsResult.textContent = errorText(error);
      }
    });

    function renderSettings(snapshot) {
      const settings =
        snapshot && isObject(snapshot.trigger_settings) ? snapshot.trigger_settings : {};
      const key = JSON.stringify(settings);
      if (key === settingsKey) {
        return;
      }
      settingsKey = key;
      setAll.checked = Boolean(settings.all_presets);
      setSerial.checked = Boolean(settings.serial_queue);
      setWrap.checked = Boolean(settings.wrap);
      setBetween.value = String(settings.between_presets_ms || 0);
      setAfter.value = String(settings.after_component_ms || 0);
      setOrder.value = (
        Array.isArray(settings.component_order) ? settings.component_order : [1, 4, 6, 2, 3, 5]
      ).join(', ');
    }

    // After the MIDI presets (midi-ui.js), else after the area's first section.
    const before = doc.getElementById('midiPresetsSection') || doc.getElementById('deviceSection');
    area.insertBefore(settingsSection, before ? before.nextSibling : null);

    return { render: renderSettings };
  }

  root.initPresetControls = initPresetControls;
})(typeof window !== 'undefined' ? window : globalThis);
