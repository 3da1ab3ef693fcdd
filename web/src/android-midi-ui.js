// Bluetooth and USB MIDI routes (transport "android_midi") in the output area. They belong
// to the Android app of a device with a native MIDI bridge: the route list shows them and
// edits them with their own fields (the Bluetooth device's name and address, the USB device
// as a fallback, the MIDI input), and opening one asks native code ("output/native_status")
// whether this device carries them out; the desktop only says where they are carried out.
//
// Installs `initAndroidMidiRoutes` (ctx, say, {kit, save}): {owns, line, editor, open, close}
// for the output area (output-ui.js), with `owns`, `routeLine`, `buildNativeRoute` and
// `NATIVE_ELSEWHERE` also on the function itself.
(function (root) {
  'use strict';

  const NATIVE_ELSEWHERE =
    'Bluetooth/USB-MIDI wordt uitgevoerd door de Android-app op dit toestel.';
  const BAD_INPUT = 'Kies een MIDI-ingang van 0 tot en met 31';
  const NO_DEVICE = 'Kies Bluetooth-MIDI of een USB-terugval';
  const ROUTE_INCOMPLETE = 'Controleer naam, bestemming en poort';
  const MAX_INPUT = 31;

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // Whether `route` is a Bluetooth or USB route.
  function owns(route) {
    return isObject(route) && route.transport === 'android_midi';
  }

  function routeLine(route) {
    return `${route.name} · Bluetooth/USB`;
  }

  // A typed text, trimmed; null when nothing is left.
  function typed(text) {
    const trimmed = String(text || '').trim();
    return trimmed === '' ? null : trimmed;
  }

  // The route `loaded` with the editor's fields, or {error}.
  //   form: {name, bleName, bleAddress, usbName, input}
  // The USB device's id stays while its name does; a new name drops it, since the id was that
  // of the device named before.
  function buildNativeRoute(loaded, form) {
    const name = String(form.name || '').trim();
    if (!owns(loaded) || name === '') {
      return { error: ROUTE_INCOMPLETE };
    }
    const input = String(form.input || '').trim();
    if (!/^\d{1,2}$/.test(input) || Number(input) > MAX_INPUT) {
      return { error: BAD_INPUT };
    }
    const before = isObject(loaded.android) ? loaded.android : {};
    const usbName = typed(form.usbName);
    const usbId = usbName !== null && usbName === before.usb_name ? before.usb_id || null : null;
    const android = {
      ble_name: typed(form.bleName),
      ble_address: typed(form.bleAddress),
      usb_name: usbName,
      usb_id: usbId,
      port: Number(input),
    };
    if (android.ble_name === null && android.ble_address === null && android.usb_name === null) {
      return { error: NO_DEVICE };
    }
    const route = Object.assign({}, loaded, {
      name,
      host: null,
      port: 0,
      service: null,
      broadcast: false,
      android,
    });
    return { route };
  }

  const { messageText: errorText } = root.MorvelDom || require('./dom-kit.js');

  // `ctx`: the page's area context (its `api`, `busy`); `say`: the output area's result line;
  // `kit`: the settings area's element helpers; `save(route)`: stores the whole route list
  // with `route` in place and answers whether it was stored.
  function initAndroidMidiRoutes(ctx, say, { kit, save }) {
    const { h, button, input, field } = kit;
    const nameField = input('nativeRouteName', { maxLength: 80 });
    const bleName = input('nativeRouteBleName', { maxLength: 240 });
    const bleAddress = input('nativeRouteBleAddress', { maxLength: 17 });
    const usbName = input('nativeRouteUsbName', { maxLength: 240 });
    const inputField = input('nativeRouteInput', { inputMode: 'numeric', maxLength: 2 });
    const saveButton = button('nativeRouteSave', 'ROUTE OPSLAAN', 'primary');
    // Beside the fields, so that a refusal shows where the band member just typed.
    const line = h('p', {
      id: 'nativeRouteResult',
      className: 'result-line',
      attrs: { role: 'status' },
    });
    const tell = (text) => {
      line.textContent = text || '';
      say(text);
    };
    const editor = h('div', { className: 'editor', id: 'nativeRouteEditor', hidden: true }, [
      h('p', { className: 'field-label', text: 'Bluetooth/USB-route instellen' }),
      field('Naam', nameField),
      field('Bluetooth-MIDI-naam', bleName),
      field('Bluetooth-adres (a1:b2:c3:d4:e5:f6)', bleAddress),
      field('USB-apparaat (terugval)', usbName),
      field('MIDI-ingang (0–31)', inputField),
      saveButton,
      line,
    ]);
    let loaded = null;

    function close() {
      editor.hidden = true;
      loaded = null;
    }

    async function open(route) {
      loaded = route;
      const android = isObject(route.android) ? route.android : {};
      nameField.value = String(route.name || '');
      bleName.value = String(android.ble_name || '');
      bleAddress.value = String(android.ble_address || '');
      usbName.value = String(android.usb_name || '');
      inputField.value = String(Number.isInteger(android.port) ? android.port : 0);
      editor.hidden = false;
      try {
        const native = await ctx.api('output/native_status');
        tell(isObject(native) && native.available ? '' : NATIVE_ELSEWHERE);
      } catch (error) {
        tell(errorText(error));
      }
    }

    saveButton.addEventListener('click', async () => {
      if (ctx.busy() || loaded === null) {
        return;
      }
      const built = buildNativeRoute(loaded, {
        name: nameField.value,
        bleName: bleName.value,
        bleAddress: bleAddress.value,
        usbName: usbName.value,
        input: inputField.value,
      });
      if (built.error) {
        tell(built.error);
        return;
      }
      line.textContent = '';
      if (await save(built.route)) {
        close();
      }
    });

    return { owns, line: routeLine, editor, open, close };
  }

  Object.assign(initAndroidMidiRoutes, { owns, routeLine, buildNativeRoute, NATIVE_ELSEWHERE });
  if (typeof module === 'object' && module.exports) {
    module.exports = initAndroidMidiRoutes;
    return;
  }
  root.initAndroidMidiRoutes = initAndroidMidiRoutes;
})(typeof window !== 'undefined' ? window : globalThis);
