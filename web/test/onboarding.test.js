// The band sign-in's rules: which member an answer names, the access line, the request a
// sign-in sends (or the sentence that stops it unsent), and the access event on a change.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const onboarding = require('../src/onboarding-ui.js');

test('only a roster name, byte for byte, counts as the signed-in member', () => {
  const cases = [
    [{ member: 'Harlo' }, 'Harlo'],
    [{ member: 'Orik-Joss' }, 'Orik-Joss'],
    [{ member: ' Harlo' }, null],
    [{ member: 'harlo' }, null],
    [{ member: null }, null],
    [null, null],
    [['Harlo'], null],
  ];
  for (const [answer, member] of cases) {
    assert.equal(onboarding.memberOf(answer), member, JSON.stringify(answer));
  }
});

test('the access line names the member, or says the device is signed in without one', () => {
  assert.equal(
    onboarding.accessLine({ member: 'Telvi', configured: true }),
    'Aangemeld als Telvi. Je toegang blijft bij updates bewaard.',
  );
  assert.equal(
    onboarding.accessLine({ member: null, configured: true, complete: true }),
    'Aangemeld. Je toegang en gegevens blijven op dit toestel bewaard.',
  );
  assert.equal(onboarding.accessLine({ member: null, configured: false, complete: null }), '');
});

test('a sign-in sends login or identity-change, and nothing without a chosen name', () => {
  assert.deepEqual(onboarding.signInRequest('login', '', 'geheim', null), {
    error: 'Kies je naam.',
  });
  assert.deepEqual(onboarding.signInRequest('login', 'Nobody', 'geheim', null), {
    error: 'Kies je naam.',
  });
  assert.deepEqual(onboarding.signInRequest('login', 'Harlo', 'geheim', null), {
    action: 'login',
    body: { member: 'Harlo', password: 'geheim' },
  });
  assert.deepEqual(onboarding.signInRequest('identity-change', 'Telvi', 'geheim', 'Harlo'), {
    action: 'identity-change',
    body: { member: 'Telvi', password: 'geheim', confirm: true, expected_member: 'Harlo' },
  });
});

test('the access event goes out once per change of member, never for the same one', () => {
  const heard = [];
  const access = onboarding.createAccess((detail) => heard.push(detail));
  assert.equal(access.set('Harlo'), true);
  assert.equal(access.set('Harlo'), false);
  assert.equal(access.set('Telvi'), true);
  assert.equal(access.set('niemand'), true);
  assert.equal(access.set(null), false);
  assert.deepEqual(heard, [{ member: 'Harlo' }, { member: 'Telvi' }, { member: null }]);
  assert.equal(access.member(), null);
  assert.equal(onboarding.ACCESS_EVENT, 'morvel-access-changed');
});
