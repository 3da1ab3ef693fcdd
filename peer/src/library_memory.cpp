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
  std::erase_if(held_, [&](const auto& entry) {
    return entry.first == digest || now - entry.second >= kHeldFor;
  });
  if (held_.size() >= kDigests) {
    held_.pop_front();
  }
  held_.emplace_back(std::move(digest), now);
}

LibraryMemory::Merging::Merging(Merging&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), digest_(std::move(other.digest_)) {}

LibraryMemory::Merging::~Merging() {
  if (memory_ == nullptr) {
    return;
  }
  {
    const std::lock_guard lock(memory_->mutex_);
    const auto found = std::find(memory_->merging_.begin(), memory_->merging_.end(), digest_);
    if (found != memory_->merging_.end()) {
      memory_->merging_.erase(found);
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
  return Merging(this, digest);
}

}  // namespace morvel_peer
