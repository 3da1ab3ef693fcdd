/*
 * Keeps pending calls as the count inside a non-blocking eventfd, which ring() raises and take()
 * resets.
 */
#include "peer/src/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace morvel_peer {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Wakeup::ring() const {
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);  // A full counter already wakes the sleeper.
  }
}

void Wakeup::take() const {
  if (fd_ >= 0) {
    // One read fetches the whole count and zeroes it: after three rings, calls is 3.
    std::uint64_t calls = 0;
    (void)!::read(fd_, &calls, sizeof calls);
  }
}

}  // namespace morvel_peer
