#include "peer/src/slots.h"

namespace morvel_peer {

bool Slots::begin_handshake(const Ip& ip) {
  const std::lock_guard lock(mutex_);
  int& from_address = per_address_[ip];
  if (handshakes_ >= kHandshakes || from_address >= kHandshakesPerAddress) {
    if (from_address == 0) {
      per_address_.erase(ip);
    }
    return false;
  }
  ++from_address;
  ++handshakes_;
  return true;
}

bool Slots::end_handshake(const Ip& ip, bool passed) {
  const std::lock_guard lock(mutex_);
  --handshakes_;
  if (const auto found = per_address_.find(ip);
      found != per_address_.end() && --found->second <= 0) {
    per_address_.erase(found);
  }
  if (!passed || incoming_ >= kIncoming) {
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

int Slots::handshakes() const {
  const std::lock_guard lock(mutex_);
  return handshakes_;
}

int Slots::incoming() const {
  const std::lock_guard lock(mutex_);
  return incoming_;
}

int Slots::outgoing() const {
  const std::lock_guard lock(mutex_);
  return outgoing_;
}

}  // namespace morvel_peer
