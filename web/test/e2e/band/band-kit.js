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
