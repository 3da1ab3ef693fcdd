// The Bluetooth and USB route editor's own checks: the MIDI input, the device it names, and
// what it keeps of the route it edits.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const android = require('../src/android-midi-ui.js');

const ROUTE = {
  key: 'midi:destination:x2',
  name: 'Pad',
  transport: 'android_midi',
  host: null,
  port: 0,
  service: null,
  broadcast: false,
  android: {
    ble_name: 'GP-50 BLE',
    ble_address: null,
    usb_name: 'GP-50 USB',
    usb_id: 'usb-7',
    port: 3,
  },
};
const FORM = {
  name: ' Pad links ',
  bleName: ' GP-50 BLE ',
  bleAddress: '',
  usbName: 'GP-50 USB',
  input: '31',
};

test('a Bluetooth/USB route keeps its key and shape and takes the typed device fields', () => {
  assert.deepEqual(android.buildNativeRoute(ROUTE, FORM).route, {
    ...ROUTE,
    name: 'Pad links',
    android: {
      ble_name: 'GP-50 BLE',
      ble_address: null,
      usb_name: 'GP-50 USB',
      usb_id: 'usb-7',
      port: 31,
    },
  });
  // Another USB device drops the id of the one before; an address alone names a device.
  const other = android.buildNativeRoute(ROUTE, {
    ...FORM,
    bleName: '',
    bleAddress: 'A1:B2:C3:D4:E5:F6',
    usbName: 'Ander',
    input: '0',
  }).route.android;
  assert.deepEqual(other, {
    ble_name: null,
    ble_address: 'A1:B2:C3:D4:E5:F6',
    usb_name: 'Ander',
    usb_id: null,
    port: 0,
  });
});

test('the editor refuses a MIDI input outside 0 to 31 and a route without a device', () => {
  const cases = [
    [{ input: '32' }, 'Kies een MIDI-ingang van 0 tot en met 31'],
    [{ input: '-1' }, 'Kies een MIDI-ingang van 0 tot en met 31'],
    [{ input: '' }, 'Kies een MIDI-ingang van 0 tot en met 31'],
    [{ input: '1.5' }, 'Kies een MIDI-ingang van 0 tot en met 31'],
    [{ bleName: ' ', bleAddress: '', usbName: '' }, 'Kies Bluetooth-MIDI of een USB-terugval'],
    [{ name: '  ' }, 'Controleer naam, bestemming en poort'],
  ];
  for (const [change, sentence] of cases) {
    assert.equal(
      android.buildNativeRoute(ROUTE, { ...FORM, ...change }).error,
      sentence,
      JSON.stringify(change),
    );
  }
  // Only a Bluetooth/USB route is edited here.
  assert.equal(
    android.buildNativeRoute({ ...ROUTE, transport: 'osc' }, FORM).error,
    'Controleer naam, bestemming en poort',
  );
  assert.equal(android.routeLine(ROUTE), 'Pad · Bluetooth/USB');
});
