// The page's personal member profile against the stand-in of the maker's online service: this
// installation is "Harlo" in "morvel" (online-profile-sync.suite-profile.json). Before the link
// the settings area says why the profile stays local; once linked, the first read seeds the
// profile's "setlist" section with this device's display preferences, and a section written
// by another device is applied to the page's preferences at the next read.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => document.visibilityState === 'visible', 'the window to show', 30000);
  const prefs = () => window.MorvelSetlistPreferences.profile();
  await t.until(
    () => t.$('#memberProfileStatus') && t.text('#memberProfileStatus') !== '',
    'the profile status',
  );
  t.expect(
    'not linked yet',
    t.text('#memberProfileStatus'),
    'Online bibliotheek niet gekoppeld; persoonlijke profielsync blijft lokaal bewaard',
  );

  await t.invoke('cloud/connect', { code: window.MORVEL_FLOW_ONLINE.code });
  const read = () => t.invoke('member-profile/cloud', { method: 'GET' });
  window.dispatchEvent(new Event('online'));
  await t.until(
    () => t.text('#memberProfileStatus') === 'Persoonlijk profiel van Harlo',
    'the profile read',
  );
  let stored = await read();
  for (let tries = 0; tries < 50 && !stored.value.data.setlist; tries++) {
    await t.sleep(200);
    stored = await read();
  }
  t.expect(
    "seeded with this device's preferences",
    [
      stored.value.data.theme,
      stored.value.data.setlist.lyricFont,
      stored.value.data.setlist.listFont,
      stored.value.data.setlist.showChords,
    ],
    ['donker', 20, 14, false],
  );
  t.expect('a new revision', stored.value.revision, 4);

  // Another device writes the section; the page takes it at its next read.
  const written = await t.invoke('member-profile/cloud', {
    method: 'PUT',
    if_match: `"${stored.value.revision}"`,
    body: {
      protocol: 'morvel-member-profile-1',
      data: Object.assign({}, stored.value.data, {
        setlist: Object.assign({}, stored.value.data.setlist, {
          lyricFont: 30,
          listFont: 20,
          showChords: true,
        }),
      }),
    },
  });
  t.expect('written elsewhere', written.status, 200);
  window.dispatchEvent(new Event('online'));
  await t.until(() => prefs().lyricFont === 30, 'the profile applied');
  t.expect(
    'the preferences from the profile',
    [prefs().lyricFont, prefs().listFont, prefs().showChords],
    [30, 20, true],
  );
  t.expect('stored on this device', localStorage.getItem('setlist.lyricFont'), '30');
  const after = await read();
  t.expect('applying writes nothing back', after.value.revision, written.value.revision);
});
