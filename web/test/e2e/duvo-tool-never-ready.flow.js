// The band-mixer app answers on the companion link but its tool link never gets ready
// (duvo-tool-never-ready.mixer): duvo_tool waits for its readiness ping for about 3 s and
// then says so; an execute is never sent to an app whose link is not there.
runFlow(async (t) => {
  const refusal = (promise) =>
    promise.then(
      () => 'answered',
      (error) => String(error),
    );
  const tool = (target, body) => window.morvel.invoke('duvo_tool', { target, body });

  const asked = Date.now();
  t.expect(
    'not ready',
    await refusal(
      tool('sorvane', {
        op: 'read',
        tool: 'sorvane_mixer_status',
        input: {},
      }),
    ),
    'De andere app is gestart, maar Duvo is nog niet gereed. Controleer daar de koppeling.',
  );
  const waited = Date.now() - asked;
  t.note('waited_ms', waited);
  t.expect('after about three seconds', waited >= 2900 && waited < 8000, true);

  t.expect(
    'an execute finds no link',
    await refusal(
      tool('sorvane', {
        op: 'execute',
        ticket: 'a'.repeat(36),
      }),
    ),
    'Open de andere MORVEL-app op dit toestel',
  );
});
