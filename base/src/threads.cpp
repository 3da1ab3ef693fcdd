#include "base/src/threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/src/files.h"

namespace morvel_base::threads {
namespace {

// Linux's limit for a thread name, without its terminating NUL.
constexpr std::size_t kMaxNameBytes = 15;

struct StackWork {
  std::string name;
  const std::function<void()>* body;
};

void* run_stack_work(void* data) {
  const StackWork& work = *static_cast<const StackWork*>(data);
  detail::set_current_thread_name(work.name);
  try {
    (*work.body)();
  } catch (const std::exception& error) {
    detail::report_escaped(work.name, error.what());
  } catch (...) {
    detail::report_escaped(work.name, "an exception of unknown type");
  }
  return nullptr;
}

// Frees the attributes on every path out of run_with_stack.
struct ThreadAttributes {
  ThreadAttributes() : status(::pthread_attr_init(&attributes)) {}
  ~ThreadAttributes() {
    if (status == 0) {
      ::pthread_attr_destroy(&attributes);
    }
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  pthread_attr_t attributes;
  const int status;
};

// Joins the threads that end_thread was asked to end from inside themselves: each is handed
// over here and joined once it has run out. Its own thread ("morvel-reaper") starts at the
// first such thread. At the program's end it joins what was handed over until then, and is
// joined itself. A thread may still hand itself over after that (its owner let go of it from
// inside it while the program ended): it is let run out on its own then, since nothing is
// left to join it. The reaper is never destroyed, so that late hand-over finds it whole.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* const reaper = new Reaper;
    // Constructed after the reaper, so destroyed before it would be: at the program's end.
    static const struct End {
      ~End() { reaper->finish(); }
    } end;
    return *reaper;
  }

  void take(std::jthread thread) {
    const std::lock_guard lock(mutex_);
    if (closing_) {
      thread.detach();  // The program is ending: this thread runs out by itself.
      return;
    }
    if (!worker_.joinable()) {
      Result<std::jthread> worker =
          try_start_thread("morvel-reaper", [this](const std::stop_token&) { run(); });
      if (!worker.has_value()) {
        thread.detach();  // Nothing can join it now: it runs out by itself.
        return;
      }
      worker_ = std::move(worker).value();
    }
    pending_.push_back(std::move(thread));
    ready_.notify_one();
  }

 private:
  Reaper() = default;

  // Joins what was handed over and the reaper's own thread; later hand-overs run out alone.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    // No take() starts a thread once closing_ is set: worker_ is not written any more.
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return closing_ || !pending_.empty(); });
      if (pending_.empty()) {
        return;
      }
      std::jthread next = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      next.join();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::jthread> pending_;  // Guarded by mutex_.
  bool closing_ = false;              // Guarded by mutex_.
  std::jthread worker_;               // Set under mutex_ before closing_.
};

// The names ScopedThreadRefusal refuses, one entry per live refusal. The only mutable state
// of this module besides the reaper, and the test seam it exists for.
struct Refusals {
  std::mutex mutex;
  std::vector<std::string> names;  // Guarded by `mutex`.
};

Refusals& refusals() {
  static Refusals instance;
  return instance;
}

}  // namespace

ScopedThreadRefusal::ScopedThreadRefusal(std::string name) : name_(std::move(name)) {
  Refusals& r = refusals();
  const std::lock_guard lock(r.mutex);
  r.names.push_back(name_);
}

ScopedThreadRefusal::~ScopedThreadRefusal() {
  Refusals& r = refusals();
  const std::lock_guard lock(r.mutex);
  const auto found = std::find(r.names.begin(), r.names.end(), name_);
  if (found != r.names.end()) {
    r.names.erase(found);
  }
}

Result<void> run_with_stack(const std::string& name, std::size_t stack_bytes,
                            const std::function<void()>& body) {
  ThreadAttributes attributes;
  if (attributes.status != 0) {
    return Error(files::os_error_text(attributes.status));
  }
  if (const int status = ::pthread_attr_setstacksize(&attributes.attributes, stack_bytes);
      status != 0) {
    return Error(files::os_error_text(status));
  }
  StackWork work{name, &body};
  pthread_t thread;
  if (const int status = ::pthread_create(&thread, &attributes.attributes, &run_stack_work, &work);
      status != 0) {
    return Error(files::os_error_text(status));
  }
  ::pthread_join(thread, nullptr);
  return {};
}

std::string os_thread_name(std::string_view name) {
  return std::string(name.substr(0, kMaxNameBytes));
}

std::string current_thread_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return std::string();
  }
  return std::string(buffer);
}

namespace detail {

void set_current_thread_name(const std::string& name) {
  // Can only fail for a name that is too long, which os_thread_name rules out.
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

void report_escaped(const std::string& name, const char* what) noexcept {
  std::fprintf(stderr, "thread \"%s\" ended by an exception: %s\n", name.c_str(), what);
}

void check_refusal(const std::string& name) {
  Refusals& r = refusals();
  const std::lock_guard lock(r.mutex);
  if (std::find(r.names.begin(), r.names.end(), name) != r.names.end()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

void thread_start_failed(const std::string& name, const char* what) noexcept {
  std::fprintf(stderr, "thread \"%s\" could not be started: %s\n", name.c_str(), what);
  std::abort();
}

}  // namespace detail
void end_thread(std::jthread& thread) noexcept {
  if (!thread.joinable()) {
    return;
  }
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    Reaper::instance().take(std::move(thread));
  } else {
    thread.join();
  }
}

}  // namespace morvel_base::threads
