// What the sessions of this device remember of the libraries they swapped, so that the band's
// devices do not pay again for the same library: the text of the library as it was last sent,
// kept under its digest (every session that sends the same library sends these bytes), and the
// digests of the libraries received a moment ago whose every revision this library holds (a
// second device that brings the same library is not read or merged again). Thread-safe; its
// own lock is taken last and held only to look up or note one entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // A session's claim on one piece of work (merging the library of one digest, swapping
  // libraries with one device); gives it up when it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class LibraryMemory;
    Claim(LibraryMemory* memory, std::vector<std::string>* claims, std::string key)
        : memory_(memory), claims_(claims), key_(std::move(key)) {}
    LibraryMemory* memory_ = nullptr;
    std::vector<std::string>* claims_ = nullptr;  // One of memory_'s lists.
    std::string key_;
  };
  using Merging = Claim;
  // The claim on merging the library of `digest`. While another session holds one for the
  // same digest (the same library, arriving from two devices at once), waits until that one
  // is done or `patience` has passed; afterwards holds() tells whether the other one got it.
  Merging claim_merge(const std::string& digest, Clock::duration patience);

  // The claim on swapping libraries with the device of id `peer`, for a session that can
  // leave the swap out: none while another session of this device holds one for that device
  // (both devices dial each other, and a library should travel between them once at a time).
  std::optional<Claim> claim_swap(const std::string& peer);
  // The same claim for a session that swaps whatever else runs, so that claim_swap() leaves
  // the swap out meanwhile.
  Claim note_swap(const std::string& peer);

 private:
  mutable std::mutex mutex_;
  std::string sent_digest_;
  std::shared_ptr<const std::string> sent_text_;
  std::deque<std::pair<std::string, Clock::time_point>> held_;  // Oldest first.
  std::condition_variable merged_;
  std::vector<std::string> merging_;   // Digests being merged now.
  std::vector<std::string> swapping_;  // Ids of the devices swapped with now, once a session.
};

}  // namespace morvel_peer
