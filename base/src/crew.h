// A crew: the threads of one owner that each end on their own (a request, a session, a
// connection), kept and joined by that owner instead of being let go. Each thread is joined
// once it has ended, at the owner's next start() or reap(), and every one that is left when the
// crew ends. A thread may come with a cut, which makes its body return (shutting its socket
// down, say): the crew's end cuts every thread still running before it joins them. A thread's
// body may hold what owns the crew; when the crew then goes from inside one of its own threads,
// that thread is joined by the process's reaper once it has run out (see end_thread).
//
//   morvel_base::threads::Crew turns_;            // A member, after what the bodies use.
//   TRY(turns_.start("morvel-duvo-turn", [self] { self->run_turn(); }));
//   TRY(connections_.start("morvel-gw-conn", serve, [watched] { watched->shutdown(); }));
#pragma once

#include <atomic>
#include <functional>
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
  // Ends the crew as end() does.
  ~Crew() { end(); }

  // Joins the threads that have ended, then runs `body` on a new thread named `name`, as
  // try_start_thread() does, with its neutral failure when no thread can start (`body` has
  // not run then, and `cut` is dropped unused). `cut`, when given, is what makes `body` return
  // early: end() calls it if `body` still runs then, never after `body` has returned, and
  // drops it (and what it holds, a second descriptor on the body's socket, say) as soon as
  // `body` returns. It runs on the thread that ends the crew, beside `body`. Thread-safe.
  template <ThreadBody F>
  Result<void> start(std::string name, F body, std::function<void()> cut = {}) {
    reap();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto cutter = std::make_shared<Cutter>(std::move(cut));
    Result<std::jthread> thread = try_start_thread(
        std::move(name), [ended, cutter, body = std::move(body)](std::stop_token stop) mutable {
          const Mark mark{*ended, *cutter};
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
    members_.push_back(Member{std::move(thread).value(), std::move(ended), std::move(cutter)});
    return {};
  }

  // Cuts every thread still running, then joins every thread kept; a body without a cut must
  // end on its own (the crew asks each to stop through its std::stop_token, which a body may
  // ignore). Threads started afterwards are kept as before. Thread-safe.
  void end() {
    std::vector<Member> members;
    {
      const std::lock_guard guard(lock_);
      members = std::move(members_);
      members_.clear();
    }
    for (Member& member : members) {
      member.cutter->cut();
    }
    for (Member& member : members) {
      end_thread(member.thread);
    }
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
  // A thread's cut, called at most while its body runs.
  class Cutter {
   public:
    explicit Cutter(std::function<void()> cut) : cut_(std::move(cut)) {}
    void cut() {
      const std::lock_guard guard(lock_);
      if (cut_) {
        cut_();
      }
    }
    // The body has returned: the cut and what it holds go now.
    void drop() {
      std::function<void()> dropped;
      {
        const std::lock_guard guard(lock_);
        dropped.swap(cut_);
      }
    }

   private:
    std::mutex lock_;
    std::function<void()> cut_;  // Guarded by lock_; empty once the body has returned.
  };
  // Marks the body's end, however it ends.
  struct Mark {
    std::atomic<bool>& ended;
    Cutter& cutter;
    ~Mark() {
      cutter.drop();
      ended.store(true);
    }
  };
  struct Member {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<Cutter> cutter;
  };

  std::mutex lock_;
  std::vector<Member> members_;  // Guarded by lock_.
};

}  // namespace morvel_base::threads
