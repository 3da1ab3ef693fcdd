// What both devices of the band flow share, loaded after flow-kit.js.

// A wait that leaves the band status in the notes when it times out.
async function untilNoting(t, check, what, ms) {
  try {
    await t.until(check, what, ms);
  } catch (error) {
    t.note('status', await t.invoke('peer/status', {}));
    throw error;
  }
}

// The banner and state line follow the links: right after a device joins, adopts a leader or
// takes the lead, a session it closed on purpose can show "Netwerkverbinding onderbroken"
// until the next greeting (at most a dial interval later). The check is on the settled text.
async function expectSettled(t, name, selector, expected, ms = 10000) {
  try {
    await t.until(() => t.text(selector) === expected, name, ms);
  } catch (error) {
    t.note(`${name}: status`, await t.invoke('peer/status', {}));
  }
  t.expect(name, t.text(selector), expected);
}
