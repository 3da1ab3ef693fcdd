// The assistant's tools in the real window through the page command duvo_tool, with the
// band-mixer stand-in running beside the application (duvo-tool.mixer): a read of this app's
// "app_status", a read of the mixer app's own tool, which goes through the companion link and
// the mixer's readiness ping first, an execute sent to the running mixer app, and the
// refusals of a target that is no app word and of a body that is no tool call.
runFlow(async (t) => {
  const refusal = (promise) =>
    promise.then(
      () => 'answered',
      (error) => String(error),
    );
  const tool = (target, body) => window.morvel.invoke('duvo_tool', { target, body });
  const read = (name) => ({ op: 'read', tool: name, input: {} });

  const status = await tool('setlist', read('app_status'));
  t.expect('this app reads its state', [status.app, status.source], ['Diredadi', 'app_state']);

  const mixer = await tool('sorvane', read('sorvane_mixer_status'));
  t.expect(
    'the mixer app answers its own tool',
    [mixer.mixer, mixer.connected],
    ['Sorvane', false],
  );
  const executed = await tool('sorvane', { op: 'execute', ticket: 'a'.repeat(36) });
  t.expect('an execute reaches the running mixer app', executed, {
    content: 'Uitgevoerd in Sorvane.',
  });

  t.expect(
    'a capital S is no app',
    await refusal(tool('Sorvane', read('sorvane_mixer_status'))),
    'Onbekende app',
  );
  t.expect(
    'the ping is no tool call',
    await refusal(tool('sorvane', { op: 'ping' })),
    'Ongeldige Duvo-functie',
  );
  t.expect(
    "the mixer tools are the mixer app's",
    await refusal(tool('setlist', read('sorvane_song_control'))),
    'Songbediening is alleen beschikbaar in Sorvane op het leidende toestel',
  );
});
