// Bluetooth and USB MIDI routes (transport "android_midi") in the output area. They belong
// to the Android app of a device with a native MIDI bridge: the route list shows them, and
// opening one asks native code ("output/native_status") whether this device carries them out;
// the desktop only says where they are carried out.
//
// Installs `initAndroidMidiRoutes` (ctx, say): {owns, line, open} for the output area
// (output-ui.js), with `owns`, `routeLine` and `NATIVE_ELSEWHERE` also on the function itself.
(function (root) {
  'use strict';

  const NATIVE_ELSEWHERE =
    'Bluetooth/USB-MIDI wordt uitgevoerd door de Android-app op dit toestel.';

  const { isObject } = root.MorvelDom || require('./dom-kit.js');

  // Whether `route` is a Bluetooth or USB route.
  function owns(route) {
    return isObject(route) && route.transport === 'android_midi';
  }

  function routeLine(route) {
    return `${route.name} · Bluetooth/USB`;
  }

  const { messageText: errorText } = root.MorvelDom || require('./dom-kit.js');

  // `ctx`: the page's area context (its `api`); `say`: the output area's result line.
  function initAndroidMidiRoutes(ctx, say) {
    return {
      owns,
      line: routeLine,
      async open() {
        try {
          const native = await ctx.api('output/native_status');
          say(isObject(native) && native.available ? '' : NATIVE_ELSEWHERE);
        } catch (error) {
          say(errorText(error));
        }
      },
    };
  }

  Object.assign(initAndroidMidiRoutes, { owns, routeLine, NATIVE_ELSEWHERE });
  if (typeof module === 'object' && module.exports) {
    module.exports = initAndroidMidiRoutes;
    return;
  }
  root.initAndroidMidiRoutes = initAndroidMidiRoutes;
})(typeof window !== 'undefined' ? window : globalThis);
