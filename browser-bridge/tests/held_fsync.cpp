#include "browser-bridge/tests/held_fsync.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace morvel_browser_bridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One call waiting for its answer.
struct Waiting {
  int listener;
  std::uint64_t id;
  Clock::time_point since;
};

void let_run(const Waiting& waiting) {
  seccomp_notif_resp response{};
  response.id = waiting.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // A call whose thread went meanwhile has nothing to answer: ENOENT is fine.
  static_cast<void>(::ioctl(waiting.listener, SECCOMP_IOCTL_NOTIF_SEND, &response));
}

}  // namespace

HeldFsync::HeldFsync(std::chrono::milliseconds hold)
    : hold_(hold), answering_([this] { answer(); }) {}

HeldFsync::~HeldFsync() {
  {
    const std::lock_guard held(mutex_);
    ending_ = true;
    open_ = true;
  }
  answering_.join();
  for (const int listener : listeners_) {
    ::close(listener);
  }
}

bool HeldFsync::hold_here() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return false;
  }
  const long listener =
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) {
    return false;
  }
  const std::lock_guard held(mutex_);
  listeners_.push_back(static_cast<int>(listener));
  return true;
}

bool HeldFsync::wait_for_held(int count) {
  std::unique_lock held(mutex_);
  return changed_.wait_for(held, std::chrono::seconds(10), [&] { return held_ >= count; });
}

void HeldFsync::open() {
  const std::lock_guard held(mutex_);
  open_ = true;
}

int HeldFsync::held() const {
  const std::lock_guard held(mutex_);
  return held_;
}

void HeldFsync::answer() {
  std::vector<Waiting> waiting;
  for (;;) {
    std::vector<pollfd> polled;
    bool ending = false;
    bool opened = false;
    {
      const std::lock_guard held(mutex_);
      for (const int listener : listeners_) {
        polled.push_back(pollfd{listener, POLLIN, 0});
      }
      ending = ending_;
      opened = open_;
    }
    const Clock::time_point now = Clock::now();
    std::erase_if(waiting, [&](const Waiting& one) {
      if (opened || now - one.since >= hold_) {
        let_run(one);
        return true;
      }
      return false;
    });
    if (ending) {
      return;
    }
    if (::poll(polled.data(), polled.size(), 5) <= 0) {
      continue;
    }
    for (const pollfd& one : polled) {
      if ((one.revents & POLLIN) == 0) {
        continue;
      }
      seccomp_notif notice{};
      if (::ioctl(one.fd, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) {
        continue;
      }
      waiting.push_back(Waiting{one.fd, notice.id, Clock::now()});
      const std::lock_guard held(mutex_);
      ++held_;
      changed_.notify_all();
    }
  }
}

}  // namespace morvel_browser_bridge::testing
