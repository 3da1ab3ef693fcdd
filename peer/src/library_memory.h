// What the sessions of this device remember of the libraries they swapped, so that the band's
// devices do not pay again for the same library: the text of the library as it was last sent,
// kept under its digest (every session that sends the same library sends these bytes), and the
// digests of the libraries received a moment ago whose every revision this library holds (a
// second device that brings the same library is not read or merged again). Thread-safe; its
// own lock is taken last and held only to look up or note one entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace morvel_peer {

class LibraryMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a received library counts as held: the library may be replaced as a whole
  // (a new device that takes the band's library over), so a digest is trusted only briefly.
  static constexpr std::chrono::seconds kHeldFor{10};
  static constexpr std::size_t kDigests = 16;

  // The text kept for `digest`, or null.
  std::shared_ptr<const std::string> sent_text(std::string_view digest) const;
  // Keeps `text` as the library of `digest`, in place of the one kept before.
  void keep_sent(std::string digest, std::shared_ptr<const std::string> text);

  // Whether a library of `digest` was noted as held less than kHeldFor before `now`.
  bool holds(std::string_view digest, Clock::time_point now) const;
  // Notes that this library holds every revision of the library of `digest` at `now`.
  void note_held(std::string digest, Clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::string sent_digest_;
  std::shared_ptr<const std::string> sent_text_;
  std::deque<std::pair<std::string, Clock::time_point>> held_;  // Oldest first.
};

}  // namespace morvel_peer
