// A wake-up call for a thread that sleeps in poll(): any thread may ring it, and the sleeper
// finds its descriptor readable until it takes the calls. Owns one eventfd.
#pragma once

namespace morvel_peer {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Thread-safe; never blocks. Does nothing when the descriptor could not be made, in which
  // case the sleeper only wakes at the end of its wait.
  void ring() const;
  // Takes every call rung so far; the descriptor is quiet again until the next.
  void take() const;
  // For poll(); -1 when there is none (poll() then ignores it).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace morvel_peer
