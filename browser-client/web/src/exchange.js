// One library exchange with a band device: the local digest, the agenda's age, and on a
// writable link the whole store when the band device has not received this digest yet.
export async function exchangeOnce(bridge, library, uploaded) {
  const digest = await library.digest();
  const body = { digest };
  if (bridge.features.includes('agenda-1')) {
    body.agenda_at = (await library.agendaRefreshedAt()) ?? null;
  }
  if (bridge.writable && uploaded.digest !== digest) {
    body.store = await library.raw();
  }
  const answer = await bridge.request('library/exchange', body);
  if (answer?.store != null) {
    if (typeof answer.store !== 'string') {
      throw new Error('Brugbibliotheek ongeldig.');
    }
    await library.import(answer.store);
  }
  if ((await library.digest()) === answer?.digest) {
    uploaded.digest = answer.digest;
  }
  return answer;
}
