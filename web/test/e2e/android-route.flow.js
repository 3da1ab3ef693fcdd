// A Bluetooth/USB route of the band's Android device, edited on the desktop page as a band
// member does it: opened from the route list (the desktop says the Android app carries it
// out), refused with a MIDI input past 31 and without any device, then saved with a new
// name, Bluetooth device and input, at 480 x 900 and again at 320 x 600. Seeded with
// android-route.seed.json: the one route "Pad" (Bluetooth "GP-50 BLE", USB "GP-50 USB",
// input 3). What the list and the reopened editor show comes back from the output service.
runFlow(async (t) => {
  const ELSEWHERE = 'Bluetooth/USB-MIDI wordt uitgevoerd door de Android-app op dit toestel.';
  const SAVED = 'Route opgeslagen. Zet uitvoer opnieuw aan als je wilt versturen.';
  const open = async (id) => {
    const details = t.$(`#${id}`);
    if (!details.open) {
      await t.tap(details.querySelector('summary'));
    }
    await t.until(() => details.open, `section ${id} open`);
  };
  const textIs = (selector, text) =>
    t.until(() => t.text(selector) === text, `${selector}: "${text}"`);
  // A refusal shows beside the fields and on the output area's result line.
  const refused = async (text) => {
    await textIs('#nativeRouteResult', text);
    t.expect('result line', t.text('#outputResult'), text);
  };
  const routes = () => t.$$('#outputRoutes .row-text').map((row) => row.textContent);
  const fields = () =>
    [
      'nativeRouteName',
      'nativeRouteBleName',
      'nativeRouteBleAddress',
      'nativeRouteUsbName',
      'nativeRouteInput',
    ].map((id) => t.$(`#${id}`).value);
  // Replaces a field's text with real key presses.
  const retype = async (id, text) => {
    await t.type(`#${id}`, '');
    await t.tap(`#${id}`);
    await t.typeText(text);
  };
  const editRoute = async () => {
    await t.tap('#outputRoutes .route-item button');
    await t.until(() => !t.$('#nativeRouteEditor').hidden, 'the Bluetooth/USB editor shown');
    await refused(ELSEWHERE);
  };

  await t.tap('#settings');
  await open('outputSection');
  await t.until(() => routes().length === 1, 'the seeded route listed');
  t.expect('route line', routes(), ['Pad · Bluetooth/USB']);
  await editRoute();
  t.expect('network fields stay closed', t.$('#routeEditor').hidden, true);
  t.expect('fields of the route', fields(), ['Pad', 'GP-50 BLE', '', 'GP-50 USB', '3']);
  t.$('#nativeRouteEditor').scrollIntoView({ block: 'start' });
  await t.picture('android-route-opened');

  await retype('nativeRouteInput', '32');
  await t.tap('#nativeRouteSave');
  await refused('Kies een MIDI-ingang van 0 tot en met 31');
  await retype('nativeRouteInput', '5');
  await t.type('#nativeRouteBleName', '');
  await t.type('#nativeRouteUsbName', '');
  await t.tap('#nativeRouteSave');
  await refused('Kies Bluetooth-MIDI of een USB-terugval');
  t.$('#nativeRouteResult').scrollIntoView({ block: 'end' });
  await t.picture('android-route-refused');

  await retype('nativeRouteName', 'Pad links');
  await retype('nativeRouteBleName', 'GP-50 BLE');
  await t.tap('#nativeRouteSave');
  await textIs('#outputResult', SAVED);
  await t.idle();
  await t.until(() => routes()[0] === 'Pad links · Bluetooth/USB', 'the saved route listed');
  t.expect('editor closed after saving', t.$('#nativeRouteEditor').hidden, true);

  // The narrow window: the editor opens with what was saved and still fits.
  await t.resize(320, 600, 'android-route-saved');
  await editRoute();
  t.expect('fields after saving', fields(), ['Pad links', 'GP-50 BLE', '', '', '5']);
  t.expect('no button text cut off', t.buttonTextFaults(t.$('#nativeRouteEditor')), []);
  t.$('#nativeRouteEditor').scrollIntoView({ block: 'start' });
  t.screenshot('android-route-narrow');
});
