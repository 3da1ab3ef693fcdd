// The wrong-code flow's second device: it joins with a band code that differs from the first
// device's in one digit, seeded with the first device's address. Every dial fails the
// handshake, and within 20 s the banner says so with the way to the band code, and the band
// area holds the hint beside TOON BANDCODE and ONTKOPPELEN; pictures at 480 x 900 and 320 x 600.
const WRONG = 'Bandcode klopt niet of verbinding beschadigd';
runFlow(async (t) => {
  const band = window.MORVEL_BAND;
  await t.until(() => document.visibilityState === 'visible', 'the window to open', 30000);
  await t.click('#settings');
  t.$('#peerSection').open = true;
  await t.settle();
  await t.type('#peerJoinName', 'Podium rechts');
  await t.type('#peerJoinCode', band.code);
  await t.type('#peerJoinSeed', band.seed);
  const joined = Date.now();
  await t.click('#peerJoin');
  await t.idle();
  await t.until(() => t.shown('#peerLinked'), 'the join');
  await untilNoting(t, () => t.shown('#peerCodeHint'), 'the band code hint', 20000);
  t.expect('told within 20 s', Date.now() - joined <= 20000, true);
  t.expect(
    'the state line names the band code and the way to it',
    t
      .text('#peerState')
      .endsWith(` · ${WRONG} · controleer de bandcode bij Nummerkeuze en bandwifi`),
    true,
  );
  t.expect('the way to it is in view', t.shown('#peerShowCode') && t.shown('#peerForget'), true);
  await t.picture('band-wrong-code-area');
  await t.click('#close');
  await t.settle();
  t.expect('the banner says it', t.text('#peerBanner').includes(WRONG), true);
  await t.picture('band-wrong-code-main');
  await t.resize(320, 600, 'band-wrong-code-main-wide');
  await t.picture('band-wrong-code-main-small');
});
