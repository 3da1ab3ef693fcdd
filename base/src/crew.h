// A crew: the threads of one owner that each end on their own (a request, a session), kept
// and joined by that owner instead of being let go. Each thread is joined once it has ended,
// at the owner's next start() or reap(), and every one that is left when the crew goes. A
// thread's body may hold what owns the crew; when the crew then goes from inside one of its
// own threads, that thread is joined by the process's reaper once it has run out (see end_thread).
//
//   morvel_base::threads::Crew turns_;            // A member, after what the bodies use.
//   TRY(turns_.start("morvel-duvo-turn", [self] { self->run_turn(); }));
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "base/src/threads.h"

namespace morvel_base::threads {

class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Joins every thread still kept: their bodies must end on their own (the crew asks each to
  // stop through its std::stop_token, which a body may ignore).
  ~Crew() {
    std::vector<Member> members;
    {
      const std::lock_guard guard(lock_);
      members = std::move(members_);
    }
    for (Member& member : members) {
      end_thread(member.thread);
    }
  }

  // Joins the threads that have ended, then runs `body` on a new thread named `name`, as
  // try_start_thread() does, with its neutral failure when no thread can start (`body` has
  // not run then). Thread-safe.
  template <ThreadBody F>
  Result<void> start(std::string name, F body) {
    reap();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Result<std::jthread> thread = try_start_thread(
        std::move(name), [ended, body = std::move(body)](std::stop_token stop) mutable {
          const Mark mark{*ended};
          if constexpr (std::invocable<F&, std::stop_token>) {
            body(std::move(stop));
          } else {
            body();
          }
        });
    if (!thread.has_value()) {
      return Error(thread.error());
    }
    const std::lock_guard guard(lock_);
    members_.push_back(Member{std::move(thread).value(), std::move(ended)});
    return {};
  }

  // Joins the threads that have ended. Thread-safe.
  void reap() {
    std::vector<Member> done;
    {
      const std::lock_guard guard(lock_);
      for (auto at = members_.begin(); at != members_.end();) {
        if (at->ended->load()) {
          done.push_back(std::move(*at));
          at = members_.erase(at);
        } else {
          ++at;
        }
      }
    }
    for (Member& member : done) {
      end_thread(member.thread);
    }
  }

  // How many threads are kept: running, or ended and not joined yet. Thread-safe.
  std::size_t size() {
    const std::lock_guard guard(lock_);
    return members_.size();
  }

 private:
  // Marks the body's end, however it ends.
  struct Mark {
    std::atomic<bool>& ended;
    ~Mark() { ended.store(true); }
  };
  struct Member {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::mutex lock_;
  std::vector<Member> members_;  // Guarded by lock_.
};

}  // namespace morvel_base::threads
