// The band's MIDI devices ("MIDI-apparaten") in the settings area: the device list, the
// editor with its numbering and own destination, saving and deleting.
//
// Installs `initMidiManagement`, the area. It builds with the helpers of midi-ui.js
// (`MorvelMidi`, there by the time the page creates its areas) and the form kit of dom-kit.js;
// native code checks every device record again.
(function (root) {
  'use strict';

  if (typeof module === 'object' && module.exports) {
    module.exports = {};
    return;
  }

  const doc = root.document;

  function initMidiManagement(ctx) {
    const area = doc.getElementById('settingsArea');
    if (!area || !ctx.desktop) {
      return null;
    }
    const {
      NUMBERINGS,
      listOf,
      isObject,
      numberingOf,
      deviceEdit,
      deviceLine,
      destinations,
      headsOf,
      newId,
    } = root.MorvelMidi;
    const { h, button, input, field, check, section, fillSelect, question, errorText } =
      root.MorvelDom.kit;
    const data = () => ctx.data();

    // --- MIDI devices ------------------------------------------------------------------
    const deviceResult = h('p', {
      id: 'deviceResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const deviceChoice = h('select', { id: 'midiDeviceSelect' });
    const deviceEditButton = button('midiDeviceEdit', 'BEWERKEN');
    const deviceNewButton = button('midiDeviceNew', 'NIEUW APPARAAT');
    const deviceName = input('midiDeviceName', { maxLength: 80 });
    const deviceChannel = input('midiDeviceChannel', { type: 'number', min: 1, max: 16 });
    const deviceNumbering = h('select', { id: 'midiDeviceNumbering' });
    fillSelect(deviceNumbering, NUMBERINGS);
    const numberingHint = h('p', { className: 'muted-line', id: 'midiDeviceNumberingHint' });
    const deviceEnabled = h('input', { type: 'checkbox', id: 'midiDeviceEnabled', checked: true });
    const deviceDestination = h('select', { id: 'midiDeviceDestination' });
    const newDestination = input('midiDeviceNewDestination', { maxLength: 80 });
    const newDestinationField = field('Naam van de nieuwe bestemming', newDestination);
    const deviceLineText = h('p', { className: 'muted-line', id: 'midiDeviceLine' });
    const deviceSave = button('midiDeviceSave', 'APPARAAT OPSLAAN', 'primary');
    const deviceDelete = button('midiDeviceDelete', 'VERWIJDEREN', 'danger');
    const deviceQuestion = question('midiDeviceQuestion', 'VERWIJDEREN');
    const deviceEditor = h('div', { className: 'editor', id: 'midiDeviceEditor', hidden: true }, [
      field('Naam', deviceName),
      field('Standaardkanaal', deviceChannel),
      field('Nummering', deviceNumbering),
      numberingHint,
      check(deviceEnabled, 'Apparaat gebruiken'),
      field('Eigen bestemming', deviceDestination),
      newDestinationField,
      deviceLineText,
      h('div', { className: 'button-row' }, [deviceSave, deviceDelete]),
      deviceQuestion.element,
    ]);
    const devicesSection = section('MIDI-apparaten', 'midiDevicesSection', [
      field('Apparaat', deviceChoice),
      h('div', { className: 'button-row' }, [deviceEditButton, deviceNewButton]),
      deviceEditor,
      deviceResult,
    ]);
    let loadedDevice = null; // {id, heads, fresh}

    function destinationOptions() {
      const options = [['', 'Oorspronkelijke bronpoort / alle poorten']];
      for (const [id, destination] of destinations(data() && data().devices)) {
        options.push([`id:${id}`, destination.name]);
      }
      options.push(
        ['new', 'Nieuwe RTP-MIDI-bestemming'],
        ['android', 'Bluetooth/USB op dit toestel'],
      );
      return options;
    }

    function showDeviceForm() {
      newDestinationField.hidden = deviceDestination.value !== 'new';
      numberingHint.textContent = numberingOf(deviceNumbering.value).hint;
    }

    function loadDevice(device) {
      const snapshot = data();
      loadedDevice = device
        ? { id: device.id, heads: headsOf(snapshot, `device:${device.id}`), fresh: false }
        : { id: newId(), heads: [], fresh: true };
      deviceName.value = device ? String(device.name) : '';
      deviceChannel.value = device ? String(device.channel) : '1';
      deviceNumbering.value = device ? device.numbering : '0..127';
      deviceEnabled.checked = device ? device.enabled !== false : true;
      fillSelect(deviceDestination, destinationOptions());
      deviceDestination.value =
        device && isObject(device.destination) ? `id:${device.destination.id}` : '';
      newDestination.value = '';
      deviceLineText.textContent = device ? deviceLine(device) : deviceLine({});
      deviceDelete.hidden = !device;
      deviceQuestion.close();
      deviceEditor.hidden = false;
      showDeviceForm();
    }

    deviceDestination.addEventListener('change', showDeviceForm);
    deviceNumbering.addEventListener('change', showDeviceForm);
    deviceEditButton.addEventListener('click', () => {
      const device = listOf(data() && data().devices).find(
        (item) => item.id === deviceChoice.value,
      );
      if (device) {
        loadDevice(device);
      }
    });
    deviceNewButton.addEventListener('click', () => loadDevice(null));
    deviceSave.addEventListener('click', async () => {
      if (!loadedDevice || ctx.busy()) {
        return;
      }
      const edit = deviceEdit(
        {
          id: loadedDevice.id,
          name: deviceName.value,
          channel: deviceChannel.value,
          numbering: deviceNumbering.value,
          enabled: deviceEnabled.checked,
          destination: deviceDestination.value,
          newName: newDestination.value,
        },
        data() && data().devices,
        loadedDevice.heads,
        newId,
      );
      if (edit.error) {
        deviceResult.textContent = edit.error;
        return;
      }
      try {
        const answer = await ctx.action('midi/device/save', edit.body, { quiet: true });
        if (answer !== undefined) {
          const device = listOf(data().devices).find((item) => item.id === edit.body.id);
          if (device) {
            loadDevice(device);
            deviceChoice.value = device.id;
          }
          deviceResult.textContent = 'Apparaat opgeslagen. Er is niets verstuurd.';
        }
      } catch (error) {
        deviceResult.textContent = errorText(error);
      }
    });
    deviceDelete.addEventListener('click', async () => {
      if (!loadedDevice || loadedDevice.fresh || ctx.busy()) {
        return;
      }
      const device = listOf(data() && data().devices).find((item) => item.id === loadedDevice.id);
      const target = loadedDevice;
      deviceQuestion.ask(
        `Apparaat “${device ? device.name : deviceName.value}” verwijderen? Presets blijven behouden. ` +
          'Verwijderen kan alleen als het apparaat nergens meer gebruikt wordt.',
        async () => {
          try {
            const answer = await ctx.action(
              'midi/device/delete',
              { id: target.id, heads: target.heads },
              { quiet: true },
            );
            if (answer !== undefined) {
              loadedDevice = null;
              deviceEditor.hidden = true;
              deviceResult.textContent = 'Apparaat verwijderd.';
            }
          } catch (error) {
            deviceResult.textContent = errorText(error);
          }
        },
      );
    });

    const deviceSection = doc.getElementById('deviceSection');
    area.insertBefore(devicesSection, deviceSection ? deviceSection.nextSibling : null);

    function render(snapshot) {
      if (!snapshot) {
        return;
      }
      fillSelect(
        deviceChoice,
        listOf(snapshot.devices).map((device) => [device.id, String(device.name)]),
      );
      deviceEditButton.disabled = ctx.busy() || deviceChoice.options.length === 0;
    }

    return { render };
  }

  root.initMidiManagement = initMidiManagement;
})(typeof window !== 'undefined' ? window : globalThis);
