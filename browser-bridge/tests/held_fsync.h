// A slow disk for the tests, on the real file calls: every fsync or fdatasync of a thread
// that called hold_here() waits (seccomp's user notification, Linux 5.5 or later) until the
// gate opens or `hold` has passed, then runs. Owns one thread that answers the waiting calls
// and one listener descriptor per held thread. Tests only.
//
//   HeldFsync disk(std::chrono::seconds(10));
//   std::thread saver([&] { ASSERT_TRUE(disk.hold_here()); save(...); });
//   ASSERT_TRUE(disk.wait_for_held(1));   // The save now waits in its fsync ...
//   disk.open();                          // ... until this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace morvel_browser_bridge::testing {

class HeldFsync {
 public:
  explicit HeldFsync(std::chrono::milliseconds hold);
  // Opens the gate and answers every waiting call. A held thread that outlives this object
  // has its fsync refused (ENOSYS) from then on: let held threads end first.
  ~HeldFsync();
  HeldFsync(const HeldFsync&) = delete;
  HeldFsync& operator=(const HeldFsync&) = delete;

  // Holds the calling thread's fsync and fdatasync from now on, for good; false when the
  // kernel refuses the filter. Thread-safe.
  bool hold_here();
  // Whether `count` calls have come to wait (held now or before) within 10 s.
  bool wait_for_held(int count);
  // Lets every waiting call and every later one run at once.
  void open();
  int held() const;

 private:
  void answer();

  const std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> listeners_;  // Guarded by mutex_.
  int held_ = 0;                // Guarded by mutex_.
  bool open_ = false;           // Guarded by mutex_.
  bool ending_ = false;         // Guarded by mutex_.
  std::thread answering_;
};

}  // namespace morvel_browser_bridge::testing
