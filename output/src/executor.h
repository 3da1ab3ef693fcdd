// Carries out one queued cue job on the output worker: opens the AppleMIDI sessions and native
// MIDI targets it needs, sends each packet at its time over AppleMIDI, a native sender or OSC,
// checks before every packet that the job is still wanted, records every step in the send
// journal (the file lagging only by marks a restart settles the same way) and, after a
// complete send, lets the show core commit the preset. Any failure ends the job and switches
// output off. Owns nothing beyond one run.
//
//   Sessions sessions;                       // The worker's, for its whole life.
//   run(*state, *arm, sessions, queued_job);  // Returns when the job has ended.
#pragma once

#include <map>
#include <string_view>

#include "base/src/guarded.h"
#include "output/src/journal.h"
#include "output/src/rtpmidi.h"
#include "output/src/service_state.h"
#include "output/src/udp_socket.h"

namespace morvel_output {

inline constexpr std::string_view kOutputStopped = "Uitvoer gestopt";
inline constexpr std::string_view kShowChanged =
    "Bibliotheek, instellingen of gekozen nummer veranderd; overige berichten gestopt";
inline constexpr std::string_view kNativeUnavailable = "Android-MIDI niet beschikbaar";
inline constexpr std::string_view kOscPortUnavailable = "OSC-poort niet beschikbaar";
inline constexpr std::string_view kSessionMissing = "MIDI-sessie ontbreekt";
inline constexpr std::string_view kOscInterrupted = "OSC-verzending onderbroken";
inline constexpr std::string_view kOscIncomplete = "OSC-verzending onvolledig";
// A session that does not answer stops a cue before any of its packets; in a cue that also
// holds OSC or Android-MIDI packets those were not sent either.
inline constexpr std::string_view kNoAnswerNothingSent =
    "MIDI-sessie antwoordt niet; er is niets van deze cue verstuurd";

// The open AppleMIDI sessions by the peer's address and control port. Owned by the output
// worker; the sessions a job opens stay for the next.
using Sessions = std::map<udp_socket::Endpoint, rtpmidi::Session>;

// Whether `job` may still send: output armed under the job's generation and not stopping
// ("Uitvoer gestopt"), this device allowed to send cues (role()'s refusal), and the show
// core's stamp still the job's digest ("Herstart de app" for a poisoned controller lock,
// kShowChanged when it moved). Takes the controller's lock for the stamp; call it holding no
// lock.
morvel_base::Result<void> still_wanted(
    const ArmState& arm, const journal::Job& job, BandLink& band,
    morvel_base::Guarded<morvel_show_core::Controller>& controller);

// Runs `job` (a copy of a queued job of the journal, packets sorted by time) to its end. No
// packet leaves before its `at_ms` after the start instant, which is taken once every session
// and target is open; each is marked attempted before it leaves (in memory: the mark reaches
// the file with the sent mark written after it) and sent after it. Success: the job is "sent"
// and its preset decision is committed while output and stamp still match. The first failure
// ends the job ("failed", "cancelled" or "uncertain" by its counters, with the failure as its
// error), switches output off when the job still belonged to the current
// generation, and, when even that journal save fails, switches output off anyway with the
// save's sentence as the service's error. Only on the output worker; takes the state lock and
// the controller's lock only briefly and never both at once.
void run(morvel_base::Guarded<Inner>& state, ArmState& arm, Sessions& sessions,
         const journal::Job& job);

}  // namespace morvel_output
