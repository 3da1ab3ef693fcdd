// The band-mixer app is closed (duvo-tool-closed.mixer): an execute for it starts nothing and
// says that its link is missing; a read asks the companion link to start it, which a test run
// refuses with its own sentence, so nothing is started here either.
runFlow(async (t) => {
  const refusal = (promise) =>
    promise.then(
      () => 'answered',
      (error) => String(error),
    );
  const tool = (target, body) => window.morvel.invoke('duvo_tool', { target, body });

  t.expect(
    'an execute starts nothing',
    await refusal(
      tool('sorvane', {
        op: 'execute',
        ticket: 'a'.repeat(36),
      }),
    ),
    'Open de andere MORVEL-app op dit toestel',
  );
  const read = await refusal(
    tool('sorvane', { op: 'read', tool: 'sorvane_mixer_status', input: {} }),
  );
  t.expect('a read asks the companion link to start it', read.startsWith('MORVEL Sorvane: '), true);
  t.note('read', read);
});
