// A full disk on stage, on the show library in a data folder that is a small tmpfs, driven
// with the real keyboard at 480 × 900 and at 320 × 600: with the disk full to its last byte,
// VOLGENDE (→) says at once on the notice line, in Dutch, that the song did not change because
// the disk is full, and the screen keeps the song it had; once room is made, the next →
// steps.
runFlow(async (t) => {
  const FULL =
    'Nummer niet gewisseld: de schijf is vol; maak ruimte vrij en probeer het opnieuw. Melding van het systeem: No space left on device (os error 28)';
  const active = () => t.$('#songs .song-button.active');
  const place = () => (active() ? Number(active().dataset.index) : -1);
  const waitIdle = async () => {
    await t.idle();
    await t.settle();
  };

  async function fullThenRoom(label) {
    const before = [t.text('#title'), place()];
    await t.fillDisk();
    await t.press('Right');
    await t.until(() => t.shown('#noticeBox') && t.text('#notice') !== '', `${label}: the notice`);
    await waitIdle();
    t.expect(`${label}: the disk sentence at once`, t.text('#notice'), FULL);
    t.expect(`${label}: the song did not change`, [t.text('#title'), place()], before);
    await t.picture(`disk-full-${label}`);
    await t.freeDisk();
    await t.press('Right');
    await t.until(() => place() === before[1] + 1, `${label}: the step once room is made`, 30000);
    await waitIdle();
    t.expect(`${label}: the next song after room was made`, place(), before[1] + 1);
  }

  await t.choose('#setSelect', '');
  await waitIdle();
  await t.until(() => t.$$('#songs .song-button').length === 2000, 'the whole library listed');
  const row = t.$('#songs .song-button[data-index="500"]');
  row.scrollIntoView({ block: 'center' });
  await t.settle();
  await t.tap(row);
  await waitIdle();
  await t.until(() => place() === 500, 'the song chosen');

  await fullThenRoom('480x900');
  await t.click('#noticeClose');
  await t.resize(320, 600);
  await fullThenRoom('320x600');
});
