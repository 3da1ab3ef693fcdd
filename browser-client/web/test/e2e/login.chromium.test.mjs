// The band-password login in chromium, on the client as the service's host serves it (the
// stand-in program, over TLS that chromium's own NSS database trusts; the host name maps to
// loopback): the page first asks without a password, then shows its form; a wrong password
// says why and keeps nothing; the band password gives this browser its access, which the
// panel's access settings then show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from './chromium.mjs';
import { standInProgram, startStandIn } from '../online-stand-in.mjs';

const site = process.env.MORVEL_BROWSER_CLIENT_SITE;
const shots = process.env.MORVEL_SCREENSHOT_DIR;

// The page at the phone and the small size, when the run keeps screenshots.
async function shoot(browser, name) {
  if (!shots) {
    return;
  }
  mkdirSync(shots, { recursive: true });
  for (const [width, height] of [
    [480, 900],
    [320, 600],
  ]) {
    const file = await browser.screenshot(
      width,
      height,
      join(shots, `browser-client-${name}-${width}x${height}.png`),
    );
    assert.ok(statSync(file).size > 1000, file);
  }
}

const visible = (id) => `!document.getElementById('${id}').hidden`;
const text = (id) => `document.getElementById('${id}').textContent`;
const submit = (
  password,
) => `(document.getElementById('webPassword').value = ${JSON.stringify(password)},
  document.getElementById('webLogin').requestSubmit(), true)`;

test(
  'the band-password form logs this browser in on the service host',
  { skip: !site || !standInProgram, timeout: 120000 },
  async (t) => {
    const service = await startStandIn(t, ['--client', join(site, 'online')]);
    const browser = await launchChromium({
      authorities: [service.ca_file],
      resolverRules: `MAP app.morvel.nl 127.0.0.1:${service.port}`,
    });
    t.after(() => browser.close());
    const page = 'https://app.morvel.nl/apps/diredadi/';
    await browser.open(page);

    // The attempt without a password was refused: only then the form asks for it.
    await browser.wait(
      `${visible('webLogin')} && ${text('webLoginNote')} === 'Vul het bandwachtwoord in.'`,
      30000,
    );
    assert.equal(await browser.eval(visible('webPasswordRow')), true);
    await shoot(browser, 'login');
    await browser.eval(submit('verkeerd'));
    await browser.wait(`${text('webError')} === 'Bandwachtwoord onjuist'`, 10000);
    assert.equal(
      await browser.eval('MorvelWeb.client.records.get()?.grant ?? null'),
      null,
      'a failed login keeps nothing',
    );

    // Opened again: the band password gives access, shown in the access settings.
    await browser.open(page);
    await browser.wait(
      `${visible('webLogin')} && ${text('webLoginNote')} === 'Vul het bandwachtwoord in.'`,
      30000,
    );
    await browser.eval(submit(service.band_password));
    await browser.wait(`${text('webAccessLine')}.startsWith('Ingelogd; toegang tot ')`, 15000);
    assert.equal(await browser.eval(visible('webAccessLogout')), true);
    await shoot(browser, 'logged-in');
    assert.equal(
      await browser.eval("document.getElementById('webAccessCertificate').getAttribute('href')"),
      `/api/bandapp/v1/browser/profile/${'b'.repeat(64)}.mobileconfig`,
    );
    const claims = JSON.parse(await browser.eval('MorvelWeb.client.records.get().grant.payload'));
    assert.equal(claims.service, 'setlist');
    assert.equal(claims.browser, await browser.eval('MorvelWeb.client.identity.id'));
    assert.equal(await browser.eval(visible('webLogin')), false);
    // The password stays in no storage of the page.
    assert.equal(
      await browser
        .eval(`JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })`)
        .then((stored) => stored.includes(service.band_password)),
      false,
    );
    assert.equal(
      await browser
        .eval(`MorvelWeb.client.storage.get('web-password-setlist').then((r) => JSON.stringify(r))`)
        .then((stored) => stored.includes(service.band_password)),
      false,
    );

    // The band agenda's management page opens in a tab of its own.
    assert.deepEqual(
      await browser.evalAsUser(
        "window.morvel.invoke('show_api', { path: 'cloud/open_management', body: {} })",
      ),
      { opened: true },
    );
    let pages = [];
    for (let i = 0; i < 50 && !pages.includes('https://app.morvel.nl/bandagenda/app'); i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      pages = await browser.pages();
    }
    assert.ok(
      pages.includes('https://app.morvel.nl/bandagenda/app'),
      `the management page has a tab: ${JSON.stringify(pages)}`,
    );

    // Opened once more, the stored access needs no login.
    await browser.open(page);
    await browser.wait(`${text('webAccessLine')}.startsWith('Ingelogd; toegang tot ')`, 30000);
    assert.equal(await browser.eval(visible('webLogin')), false);
    assert.deepEqual(
      browser.console().filter((line) => line.startsWith('exception')),
      [],
    );
  },
);
