// Announcements of song selections to the maker's sibling apps, and the one announcer there
// is: the song link that tells the band-mixer app Sorvane, on this computer, which song is
// up. The link owns no socket: each announcement goes out through the sender the
// application installs (a fresh loopback UDP socket per send).
//
//   plugins::SorvaneLink link(std::make_unique<udp::LoopbackSender>(plugins::kSorvanePort));
//   link.set_enabled(true);
//   const Result<void> sent = link.select({uuid::new_v4(), song.id, song.title});
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "base/src/udp.h"

namespace morvel_show_core::plugins {

using morvel_base::Result;

// The mixer app's port on 127.0.0.1.
inline constexpr std::uint16_t kSorvanePort = 17767;

// One song selection as it is announced.
struct SongSelected {
  std::string event_id;  // Made by the caller; announcements are deduplicated by it.
  std::string song_id;   // Never sent.
  std::string title;     // The only value sent.

  // {"event_id", "song_id", "title"} in that order.
  boost::json::value to_json() const;
  friend bool operator==(const SongSelected&, const SongSelected&) = default;
};

// Something that wants to hear of every song selection.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Announces `event`; a failure is one Dutch sentence, which the caller reports as a
  // warning without undoing the selection.
  virtual Result<void> select(const SongSelected& event) = 0;
};

// The song link to Sorvane: one OSC message "/sorvane/song" with the title as its one
// string argument, in one datagram per selection. No answer is awaited, so only failures
// of the local send are reported. Not thread-safe: the controller calls it under its lock.
class SorvaneLink final : public Plugin {
 public:
  // Off, nothing announced, no sender yet: until one is installed, an announcement that
  // would go out fails with "Lokale Sorvane-koppeling kon niet versturen".
  SorvaneLink() = default;
  // Off and nothing announced; `sender` may be null (as above).
  explicit SorvaneLink(std::unique_ptr<morvel_base::udp::DatagramSender> sender);

  // Replaces the sender; the switch and the announced ids stay.
  void set_sender(std::unique_ptr<morvel_base::udp::DatagramSender> sender);

  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

  // The event ids whose message reached the network, in ascending byte order. Only grows.
  const std::set<std::string>& announced() const { return announced_; }

  // In this order: off, or `event_id` already announced: success, nothing sent. An empty
  // event id, or a title that is not 1 to 80 characters free of control characters:
  // "Ongeldig nummerbericht". A socket that cannot be opened: the system's description.
  // A failed send: "Lokale Sorvane-koppeling kon niet versturen". Only a successful send
  // records the event id, so a failed event can be tried again. The socket is closed
  // before this returns.
  Result<void> select(const SongSelected& event) override;

 private:
  std::unique_ptr<morvel_base::udp::DatagramSender> sender_;  // May be null.
  bool enabled_ = false;
  std::set<std::string> announced_;
};

}  // namespace morvel_show_core::plugins
