#include "peer/src/slots.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace morvel_peer {

std::map<Slots::Ip, int> Slots::held_by_source() const {
  std::map<Ip, int> held;
  for (const auto& [ticket, place] : places_) {
    if (!place.given_up) {
      ++held[place.ip];
    }
  }
  return held;
}

// Shuts down the oldest place past its grace of the source with the most places, trying the
// sources in that order, among those that hold at least two more than `ip`: sources of about
// the same share do not take places from each other by turns, while one that holds few (a
// band device's dial) always finds one of a source that holds many.
bool Slots::give_up_for(const Ip& ip, Clock::time_point now) {
  if (given_up_ >= kUnproved) {
    return false;  // So many still ending: the newcomer waits for them.
  }
  const std::map<Ip, int> held = held_by_source();
  const auto own = held.find(ip);
  const int newcomer = own == held.end() ? 0 : own->second;
  std::vector<std::pair<int, Ip>> larger;
  for (const auto& [source, count] : held) {
    if (count >= newcomer + 2) {
      larger.emplace_back(count, source);
    }
  }
  std::stable_sort(larger.begin(), larger.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [count, source] : larger) {
    Place* oldest = nullptr;
    for (auto& [ticket, place] : places_) {
      if (!place.given_up && place.ip == source && now - place.since >= kUnprovedGrace &&
          (oldest == nullptr || place.since < oldest->since)) {
        oldest = &place;
      }
    }
    if (oldest != nullptr) {
      oldest->given_up = true;
      oldest->duplicate.shutdown();
      --unproved_;
      ++given_up_;
      return true;
    }
  }
  return false;
}

std::optional<Slots::Ticket> Slots::begin_unproved(const Ip& ip,
                                                   morvel_network::tcp::Stream duplicate) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  const std::map<Ip, int> held = held_by_source();
  if (const auto own = held.find(ip); own != held.end() && own->second >= kUnprovedPerAddress) {
    return std::nullopt;
  }
  if (unproved_ >= kUnproved && !give_up_for(ip, now)) {
    return std::nullopt;
  }
  const Ticket ticket = next_++;
  places_.emplace(ticket, Place{ip, now, std::move(duplicate), false});
  ++unproved_;
  return ticket;
}

void Slots::end_unproved(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  const auto found = places_.find(ticket);
  if (found == places_.end()) {
    return;
  }
  --(found->second.given_up ? given_up_ : unproved_);
  places_.erase(found);
}

bool Slots::prove(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  const auto found = places_.find(ticket);
  if (found == places_.end()) {
    return false;
  }
  const bool given_up = found->second.given_up;
  --(given_up ? given_up_ : unproved_);
  places_.erase(found);
  if (given_up || incoming_ >= kIncoming) {
    return false;
  }
  ++incoming_;
  return true;
}

void Slots::end_incoming() {
  const std::lock_guard lock(mutex_);
  --incoming_;
}

bool Slots::begin_outgoing() {
  const std::lock_guard lock(mutex_);
  if (outgoing_ >= kOutgoing) {
    return false;
  }
  ++outgoing_;
  return true;
}

void Slots::end_outgoing() {
  const std::lock_guard lock(mutex_);
  --outgoing_;
}

int Slots::unproved() const {
  const std::lock_guard lock(mutex_);
  return unproved_;
}

int Slots::incoming() const {
  const std::lock_guard lock(mutex_);
  return incoming_;
}

int Slots::outgoing() const {
  const std::lock_guard lock(mutex_);
  return outgoing_;
}

IncomingPlace::~IncomingPlace() {
  if (held_ == Held::Unproved) {
    slots_.end_unproved(ticket_);
  } else if (held_ == Held::Session) {
    slots_.end_incoming();
  }
}

bool IncomingPlace::prove() {
  if (held_ != Held::Unproved) {
    return false;
  }
  const bool slot = slots_.prove(ticket_);
  held_ = slot ? Held::Session : Held::Nothing;
  return slot;
}

}  // namespace morvel_peer
