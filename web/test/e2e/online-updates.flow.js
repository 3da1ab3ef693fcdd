// Application updates in the real window against the stand-in of the maker's online service,
// which publishes diredadi 0.9.57 (a file of 1 MiB under /downloads/): the check 8 s after the
// start shows the banner and the section's state; "LATER" hides the banner for that version;
// "DOWNLOAD UPDATE" asks first, downloads into the update folder (the state going from
// downloading to checking the file to downloaded) and offers "MAP OPENEN".
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => document.visibilityState === 'visible', 'the window to show', 30000);
  t.expect('no banner before the check', t.shown('#updateBanner'), false);
  await t.until(() => t.shown('#updateBanner'), 'the banner after the first check', 30000);
  t.expect('the banner', t.text('#updateBannerText'), 'Nieuwe versie 0.9.57 beschikbaar.');
  await t.click('#settings');
  t.$('#updatesSection').open = true;
  await t.settle();
  t.expect('the version', t.text('#updatesVersion'), 'Versie 0.9.56');
  t.expect('the state', t.text('#updatesState'), 'Nieuwe versie 0.9.57 beschikbaar. (1,0 MB)');
  await t.click('#close');

  await t.click('#updateLater');
  t.expect('LATER hides the banner', t.shown('#updateBanner'), false);
  await t.click('#settings');
  t.$('#updatesSection').open = true;
  await t.click('#updatesCheck');
  await t.until(
    () => t.text('#updatesState') !== 'Controleren op updates…',
    'the check with force',
    20000,
  );
  t.expect('still no banner for that version', t.shown('#updateBanner'), false);
  localStorage.removeItem('morvel.update.later');
  await t.click('#updatesCheck');
  await t.until(() => t.shown('#updateBanner'), 'the banner again', 20000);
  await t.click('#close');

  await t.click('#updateDownload');
  t.expect('asked first', t.shown('#updateConfirm'), true);
  t.expect(
    'the question names version and size',
    t
      .text('#updateConfirm')
      .startsWith('Versie 0.9.57 downloaden (1,0 MB)? Dit gebruikt 1,0 MB aan data'),
    true,
  );
  const states = [];
  const watch = new MutationObserver(() => {
    if (states[states.length - 1] !== t.text('#updatesState')) {
      states.push(t.text('#updatesState'));
    }
  });
  watch.observe(t.$('#updatesState'), { childList: true, characterData: true, subtree: true });
  await t.click('#updateConfirmYes');
  await t.click('#settings');
  t.$('#updatesSection').open = true;
  await t.until(() => t.shown('#updatesDone'), 'the download', 40000);
  t.expect('downloaded', t.text('#updatesState'), 'Update gedownload.');
  watch.disconnect();
  t.expect('the states of the download', states, [
    'Update downloaden…',
    'Updatebestand controleren…',
    'Update gedownload.',
  ]);
  t.expect(
    'where it went',
    /^Versie 0\.9\.57 is gedownload naar \/.*MORVEL Updates\/diredadi\/MORVEL_diredadi_0\.9\.57\.zip\. /.test(
      t.text('#updatesDone'),
    ),
    true,
  );
  await t.click('#updatesOpen');
  await t.sleep(300);
  t.expect(
    'the folder opened without a sentence',
    t.text('#updatesDone').startsWith('Versie 0.9.57'),
    true,
  );
  t.expect('no banner after the download', t.shown('#updateBanner'), false);
});
