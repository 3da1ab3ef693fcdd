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

}  // namespace morvel_peer
