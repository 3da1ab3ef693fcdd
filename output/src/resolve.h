// What a cue job sends and whether it may still be sent: `resolve` turns a song's trigger
// plan into the timed, fully addressed packets of a job over the output routes and the found
// AppleMIDI sessions; `stamp` fingerprints the show state a job was made from, so that a job
// whose library, settings or song changed since is known to be stale; `role` says whether
// this device may send cues at all. Plain functions of their arguments; no state of their own.
//
//   const std::vector<journal::Packet> packets =
//       TRY(resolve(state.routes, browser, sender, plan));   // Under the state lock.
//   job.digest = stamp(*controller);                          // Under the controller's lock.
//   TRY(role(*band));                                         // Under neither.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "core/src/controller.h"
#include "core/src/trigger.h"
#include "output/src/band_link.h"
#include "output/src/browser.h"
#include "output/src/journal.h"
#include "output/src/native_midi.h"
#include "output/src/route.h"

namespace morvel_output {

// The refusals of resolve() beside those of routes, found sessions, native MIDI targets and
// the encoders.
inline constexpr std::string_view kNoBroadcastRoute = "Geen MIDI-route gekozen voor Alle poorten";
inline constexpr std::string_view kNoNativeSender =
    "Bluetooth/USB-MIDI is op dit apparaat niet beschikbaar";
inline constexpr std::string_view kNoNativeTarget = "Android-MIDI-apparaat ontbreekt";
inline constexpr std::string_view kBadAddress = "Ongeldig ontdekt MIDI-adres";
inline constexpr std::string_view kPlanTooLarge = "Uitvoerplan te groot";

// The refusal of role() while the peer link holds this device's output back.
inline constexpr std::string_view kOutputRestricted =
    "Volgen en Zelf bedienen kunnen geen cues versturen. Alleen een bewuste leider via Mij "
    "volgen kan uitvoer gebruiken; de MIDI-rol blijft apart nodig.";

// The packets of `plan` in sending order. Polls `browser` (may be null) once first, so that
// newly announced sessions count. Each event goes to the route of "osc:" + its message's
// device when it carries an OSC message (whatever its route says), else to every broadcast
// "rtp_midi" route in list order for "all_ports", to "midi:named:" + port, or to
// "midi:destination:" + the destination's id, whose transport the route must still have. An
// "android_midi" route needs `native_sender` (may be null) and a valid device and goes to
// 127.0.0.1 port 0; any other route goes to its own address or its found session's, which
// must be local (is_local_ipv4), with a port other than 0 (nor 65535 for "rtp_midi"). The
// payloads are the OSC message, or the event's MIDI commands with SysEx over 1,024 bytes in
// segments except on "android_midi". Sorted by `at_ms`, stable. Refuses with the first
// problem met, and at more than journal::kMaxPackets packets with kPlanTooLarge; nothing but
// the browser's table changes. Not thread-safe: the caller holds the output service's state
// lock, which guards `routes` and `browser`.
morvel_base::Result<std::vector<journal::Packet>> resolve(
    std::span<const Route> routes, Browser* browser, const native_midi::Sender* native_sender,
    const morvel_show_core::trigger::Plan& plan);

// The job stamp: the SHA-256 of the compact canonical text (keys in byte order) of
// `controller.output_context()`, as 64 lower-case hexadecimal digits. Equal exactly when the
// output contexts are equal. Never fails. The caller holds the controller's lock; cheap
// enough for every wake of the executor while the library is unchanged.
std::string stamp(const morvel_show_core::Controller& controller);

// Nothing when this device may send cues: the peer link does not restrict its output and it
// holds the MIDI cue role. Otherwise kOutputRestricted, the cue permission's refusal, or the
// peer link's failure, unchanged. Call it holding neither the controller's lock nor the
// output service's state lock (see BandLink).
morvel_base::Result<void> role(BandLink& band);

}  // namespace morvel_output
