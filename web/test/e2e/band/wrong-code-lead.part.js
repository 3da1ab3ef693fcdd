// The wrong-code flow's first device (run-band-flow.sh wrong-code): it makes a band, and while
// the second device, given another band code, dials it again and again, it shows no problem:
// a stranger's connections are no problem of this band.
runFlow(async (t) => {
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.click('#settings');
  t.$('#peerSection').open = true;
  await t.settle();
  await t.type('#peerJoinName', 'Podium links');
  await t.click('#peerCreate');
  await t.idle();
  await t.until(() => t.shown('#peerLinked'), 'the band to be made');
  const shown = new Set();
  const until = Date.now() + 25000;
  while (Date.now() < until) {
    const status = await t.invoke('peer/status', {});
    if (status.error !== '') {
      shown.add(status.error);
    }
    await t.sleep(200);
  }
  t.expect('no problem shown beside the stranger', [...shown], []);
  t.expect('no band code hint', t.shown('#peerCodeHint'), false);
});
