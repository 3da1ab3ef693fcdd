// The page's assistant in the real window against the stand-in of the maker's online service
// (run-flow.sh starts it for the flows named "online-"): before the device is linked both
// assistant commands refuse with the online library's sentence; once it is linked with the
// stand-in's code, duvo_api reads the assistant's status and duvo_turn streams a turn of the
// conversation the stand-in knows over its channel, closed by "end", with the device's online
// bearer (the stand-in answers no other). The application runs as a headless test run, so
// that it reaches the stand-in; the flow shows the window first.
runFlow(async (t) => {
  await window.morvel.invoke('qa_window', { action: 'show' });
  const online = window.MORVEL_FLOW_ONLINE;
  const refusal = (promise) =>
    promise.then(
      () => 'answered',
      (error) => String(error),
    );
  const notLinked =
    'Duvo gebruikt de online apparaatcode. Koppel eerst de online bibliotheek ' +
    '(Instellingen \u2192 Online bibliotheek).';

  t.expect(
    'duvo_api before linking',
    await refusal(window.morvel.invoke('duvo_api', { method: 'GET', path: '' })),
    notLinked,
  );
  const early = [];
  t.expect(
    'duvo_turn before linking',
    await refusal(
      window.morvel.invoke('duvo_turn', {
        conversation: online.duvo_conversation,
        body: { message: 'Hoi' },
        onEvent: new window.morvel.Channel((message) => early.push(message)),
      }),
    ),
    notLinked,
  );
  t.expect('nothing on the channel', early, []);

  await window.MorvelPageActions.api('cloud/connect', { code: online.code });

  const status = await window.morvel.invoke('duvo_api', { method: 'GET', path: '' });
  t.expect('status', [status.channel, status.role, status.ready], ['web', 'member', true]);
  t.expect(
    'a path outside the list',
    await refusal(
      window.morvel.invoke('duvo_api', {
        method: 'PUT',
        path: '/memory',
      }),
    ),
    'Deze Duvo-aanvraag is niet toegestaan',
  );

  const messages = [];
  const answer = await window.morvel.invoke('duvo_turn', {
    conversation: online.duvo_conversation,
    body: { message: 'Hoi' },
    onEvent: new window.morvel.Channel((message) => messages.push(message)),
  });
  t.expect('the turn answers null', answer, null);
  t.expect(
    'events in order',
    messages.map((message) => message.event),
    ['ping', 'start', 'text', 'text', 'done', 'end'],
  );
  t.expect(
    'the text',
    messages
      .filter((message) => message.event === 'text')
      .map((message) => message.data.delta)
      .join(''),
    'Hallo band',
  );
});
