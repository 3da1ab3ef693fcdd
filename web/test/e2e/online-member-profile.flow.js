// The personal member profile against the stand-in of the maker's online service (run-flow.sh
// starts it for the flows named "online-"), as the page's profile sync reaches it: this
// installation's suite profile names "Harlo" in "morvel" (online-member-profile.suite-profile.json),
// the device links with the stand-in's code, and "member-profile/cloud" goes through the page's
// action wrapper: a GET of the stored profile, a PUT based on the revision read, and a GET that
// finds the new data. The application runs as a headless test run, so that it reaches the
// stand-in; the flow shows the window first.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  const actions = window.MorvelPageActions;
  // The page's own profile sync takes this member as seeded, so it writes nothing while the
  // flow reads and writes the profile itself.
  localStorage.setItem(
    'morvel.memberProfile.v1',
    JSON.stringify({ namespace: 'morvel', member: 'Harlo', revision: 3, seeded: true }),
  );
  t.expect('the action wrapper is there', typeof (actions && actions.api), 'function');

  const unlinked = await actions.api('member-profile/cloud', { method: 'GET' }).then(
    () => 'answered',
    (error) => String(error),
  );
  t.expect(
    'not linked yet',
    unlinked,
    'Online bibliotheek niet gekoppeld; persoonlijke profielsync blijft lokaal bewaard',
  );

  await actions.api('cloud/connect', { code: window.MORVEL_FLOW_ONLINE.code });

  const read = await actions.api('member-profile/cloud', { method: 'GET' });
  t.expect('read status', read.status, 200);
  t.expect('read member', [read.value.namespace, read.value.member], ['morvel', 'Harlo']);
  t.expect('read data', read.value.data, { theme: 'donker' });
  t.expect('read through the bridge', read.via_bridge, false);

  const written = await actions.api('member-profile/cloud', {
    method: 'PUT',
    if_match: `"${read.value.revision}"`,
    body: { protocol: 'morvel-member-profile-1', data: { theme: 'licht', lyricFont: 24 } },
  });
  t.expect('write status', written.status, 200);
  t.expect('write revision', written.value.revision, read.value.revision + 1);

  const stale = await actions.api('member-profile/cloud', {
    method: 'PUT',
    if_match: `"${read.value.revision}"`,
    body: { protocol: 'morvel-member-profile-1', data: { theme: 'oud' } },
  });
  t.expect(
    'a stale revision conflicts',
    [stale.status, stale.value.revision],
    [409, read.value.revision + 1],
  );

  const again = await actions.api('member-profile/cloud', { method: 'GET' });
  t.expect('new data', again.value.data, { lyricFont: 24, theme: 'licht' });
  t.expect('new revision', again.value.revision, read.value.revision + 1);
});
