import { test } from 'node:test';
import assert from 'node:assert/strict';
import { manageAppUpdates, workerUrl } from '../src/updates.js';

function worker({ controller = {} } = {}) {
  const target = new EventTarget();
  target.controller = controller;
  target.registered = [];
  target.register = async (url, options) => {
    target.registered.push([url, options.scope]);
    return { url };
  };
  return target;
}

test("the worker of the versioned copy, for /apps/; none outside the service origin's apps", async () => {
  assert.equal(workerUrl('/apps/diredadi/'), '/apps/sw.js');
  assert.equal(
    workerUrl('/apps/code/0123456789abcdef/diredadi/'),
    '/apps/sw.js?code=0123456789abcdef',
  );
  assert.equal(workerUrl('/apps/code/0123456789abcdeg/diredadi/'), '/apps/sw.js');
  const online = worker();
  await manageAppUpdates({
    busy: () => false,
    serviceWorker: online,
    location: { pathname: '/apps/code/0123456789abcdef/diredadi/' },
    offer: () => {},
  });
  assert.deepEqual(online.registered, [['/apps/sw.js?code=0123456789abcdef', '/apps/']]);
  const local = worker();
  assert.equal(
    await manageAppUpdates({
      busy: () => false,
      serviceWorker: local,
      location: { pathname: '/' },
      offer: () => {},
    }),
    null,
  );
  assert.deepEqual(local.registered, []);
});

test('a new worker reloads the page, or is offered while the user is busy', async () => {
  for (const busy of [false, true]) {
    const sw = worker();
    const offered = [];
    let reloads = 0;
    await manageAppUpdates({
      busy: () => busy,
      serviceWorker: sw,
      location: { pathname: '/apps/diredadi/' },
      offer: (text, button) => offered.push([text, button]),
      reload: () => {
        reloads += 1;
      },
    });
    sw.dispatchEvent(new Event('controllerchange'));
    assert.deepEqual(offered, busy ? [['Nieuwe appversie klaar.', 'BIJWERKEN']] : []);
    assert.equal(reloads, busy ? 0 : 1);
  }
  // The page's first worker taking control changes nothing under it.
  const first = worker({ controller: null });
  let reloads = 0;
  await manageAppUpdates({
    busy: () => false,
    serviceWorker: first,
    location: { pathname: '/apps/diredadi/' },
    offer: () => {},
    reload: () => {
      reloads += 1;
    },
  });
  first.dispatchEvent(new Event('controllerchange'));
  assert.equal(reloads, 0);
});
