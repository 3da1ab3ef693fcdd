// The bodies of the output service's two long-lived threads. "morvel-output" runs the queued
// cue jobs one at a time, keeps the AppleMIDI sessions and the session browser alive and
// drives the native MIDI keeping; "morvel-local-title" reads the current song for the sibling
// apps and keeps the local song status. Neither keeps the service alive: each holds weak
// handles and ends when they are gone or the stop flag is set. Every pause ends early when
// the thread's stop is requested, so joining them is prompt.
//
//   Result<std::jthread> output = threads::try_start_thread("morvel-output",
//       [=](std::stop_token stop) { output_worker(stop, arm, weak_state, gateway); });
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "core/src/controller.h"
#include "output/src/band_link.h"
#include "output/src/service_state.h"

namespace morvel_output {

inline constexpr auto kOutputTick = std::chrono::milliseconds(25);
inline constexpr auto kTitleTick = std::chrono::milliseconds(200);
inline constexpr auto kIdleTick = std::chrono::milliseconds(250);

// Sleeps for `duration`, or less once `stop` is requested.
void pause_for(const std::stop_token& stop, std::chrono::milliseconds duration);

// The body of "morvel-output". Each pass: ends on the stop flag (telling an installed native
// sender to stop while the state still exists); while sleeping or standalone closes every
// session and idles for kIdleTick; ends once the state is gone; closes every session when
// the arm generation moved; polls the browser; runs the first queued job of the journal or,
// without one, closes the sessions whose poll fails and keeps the native connections; then
// pauses for kOutputTick, or less when a job is queued meanwhile (ArmState::queued).
void output_worker(const std::stop_token& stop, std::shared_ptr<ArmState> arm,
                   std::weak_ptr<morvel_base::Guarded<Inner>> state,
                   std::shared_ptr<Gateway> gateway);

// What the local-title thread hands to the sibling apps on an active cycle.
struct TitleChoice {
  bool link_on = true;                              // The library's title-link switch.
  std::optional<std::string> title;                 // The song's title; none without a song.
  boost::json::value display;                       // The display payload; null when none.
  std::optional<boost::json::value> recorder;       // The recorder payload.
  std::optional<boost::json::value> sample_source;  // The band-wide sample-source choice.
};

// The song-title links to the sibling apps, driven by the local-title thread alone.
class TitleLinks {
 public:
  virtual ~TitleLinks() = default;
  // An idle cycle: close the sockets and forget what was sent.
  virtual void idle() = 0;
  // An active cycle: send what changed; answers the band-mixer link's status for the local
  // song status.
  virtual boost::json::value tick(const TitleChoice& choice) = 0;
};

// What the controller says about the current song: the title-link switch and title, the
// display payload and the recorder payload.
struct LocalSong {
  bool link_on = true;
  std::optional<std::string> title;
  boost::json::value display;
  std::optional<boost::json::value> recorder;
};

// The values to send: the band leader's song when `broadcast` says "managed" (true), its
// "title" only when a string and its "recorder" only when an object, else the local song. The
// switch always comes from `local`. `broadcast` is the peer link's broadcast_song() answer, or
// {"managed": true} when the peer link is gone or failed.
TitleChoice choose_title(const LocalSong& local, const boost::json::value& broadcast);

// The body of "morvel-local-title": until the stop flag is set, the controller is gone or its
// lock is poisoned. While sleeping or standalone it lets `links` idle and pauses kIdleTick;
// otherwise it reads the local song under the controller's lock, asks the peer link (after
// releasing it) for the band's song and sample source, ticks `links` and stores its status in
// `status`, then pauses kTitleTick. `links` may be null: nothing is sent and `status` keeps its
// value.
void local_title(const std::stop_token& stop, std::shared_ptr<ArmState> arm,
                 std::weak_ptr<morvel_base::Guarded<morvel_show_core::Controller>> controller,
                 std::weak_ptr<BandLink> peer, std::shared_ptr<Gateway> gateway,
                 std::shared_ptr<LocalSongStatus> status, std::unique_ptr<TitleLinks> links);

}  // namespace morvel_output
