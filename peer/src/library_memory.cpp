/*
 * Keeps short lists of digests and device ids under one mutex, shared by the sessions. A session
 * claims a merge or a swap and does the work outside the mutex; the claim's destructor then
 * removes its entry and wakes those who wait. Claims point into this object, so it must outlive
 * them.
 */
#include "peer/src/library_memory.h"

#include <algorithm>

namespace morvel_peer {

std::shared_ptr<const std::string> LibraryMemory::sent_text(std::string_view digest) const {
  const std::lock_guard lock(mutex_);
  return sent_digest_ == digest ? sent_text_ : nullptr;
}

void LibraryMemory::keep_sent(std::string digest, std::shared_ptr<const std::string> text) {
  const std::lock_guard lock(mutex_);
  sent_digest_ = std::move(digest);
  sent_text_ = std::move(text);
}

bool LibraryMemory::holds(std::string_view digest, Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const auto& entry) {
    return entry.first == digest && now - entry.second < kHeldFor;
  });
}

void LibraryMemory::note_held(std::string digest, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Drops the same digest too, so a renewed entry moves to the back and the front stays the
  // oldest; expired entries go before the limit of 16 makes a live one give way.
  std::erase_if(held_, [&](const auto& entry) {
    return entry.first == digest || now - entry.second >= kHeldFor;
  });
  if (held_.size() >= kDigests) {
    held_.pop_front();
  }
  held_.emplace_back(std::move(digest), now);
}

LibraryMemory::Claim::Claim(Claim&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      claims_(std::exchange(other.claims_, nullptr)),
      key_(std::move(other.key_)) {}

LibraryMemory::Claim::~Claim() {
  if (memory_ == nullptr) {
    return;
  }
  {
    const std::lock_guard lock(memory_->mutex_);
    const auto found = std::find(claims_->begin(), claims_->end(), key_);
    if (found != claims_->end()) {
      // Removes one occurrence only: with two sessions swapping with one device, its id stays
      // listed until both claims are gone.
      claims_->erase(found);
    }
  }
  memory_->merged_.notify_all();
}

LibraryMemory::Merging LibraryMemory::claim_merge(const std::string& digest,
                                                  Clock::duration patience) {
  std::unique_lock lock(mutex_);
  const auto busy = [&] {
    return std::find(merging_.begin(), merging_.end(), digest) != merging_.end();
  };
  if (busy() && !merged_.wait_for(lock, patience, [&] { return !busy(); })) {
    return Merging();
  }
  merging_.push_back(digest);
  return Merging(this, &merging_, digest);
}

std::optional<LibraryMemory::Claim> LibraryMemory::claim_swap(const std::string& peer) {
  const std::lock_guard lock(mutex_);
  if (std::find(swapping_.begin(), swapping_.end(), peer) != swapping_.end()) {
    return std::nullopt;
  }
  swapping_.push_back(peer);
  // The moved-from temporary is destroyed while mutex_ is still locked; its null memory_ keeps the
  // destructor from locking again, which could deadlock.
  return Claim(this, &swapping_, peer);
}

LibraryMemory::Claim LibraryMemory::note_swap(const std::string& peer) {
  const std::lock_guard lock(mutex_);
  swapping_.push_back(peer);
  return Claim(this, &swapping_, peer);
}

}  // namespace morvel_peer
