// Named threads. Every thread of the application is started here, so its name shows in
// the system's tools and its body is a boundary no exception gets past. The thread itself
// belongs to whoever keeps the returned std::jthread.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/src/result.h"

namespace morvel_base::threads {

// The name the system keeps for a thread called `name`: Linux allows 15 bytes, so a longer
// name is cut to its first 15 bytes and otherwise left as it is ("morvel-sample-download"
// becomes "morvel-sample-d"). Thread-safe.
std::string os_thread_name(std::string_view name);

// The system's name of the calling thread (at most 15 bytes). Thread-safe.
std::string current_thread_name();

// What start_thread() can run: a callable taking a std::stop_token, or nothing.
template <typename F>
concept ThreadBody = std::invocable<F&, std::stop_token> || std::invocable<F&>;

namespace detail {
// Gives the calling thread the name os_thread_name(name).
void set_current_thread_name(const std::string& name);
// Writes to standard error that an exception ended the thread `name`.
void report_escaped(const std::string& name, const char* what) noexcept;
// Ends the program when no thread can be started: like running out of memory, not an
// input error. Never returns.
[[noreturn]] void thread_start_failed(const std::string& name, const char* what) noexcept;
// Throws what std::jthread throws when the system has no thread to give (std::system_error,
// EAGAIN) while a ScopedThreadRefusal for `name` lives; otherwise nothing.
void check_refusal(const std::string& name);
}  // namespace detail

namespace detail {
// `body` wrapped as the thread function start_thread() runs: names the thread, then runs
// `body` with every exception caught and reported.
template <ThreadBody F>
auto named_body(std::string name, F body) {
  return [name = std::move(name), body = std::move(body)](std::stop_token stop) mutable noexcept {
    set_current_thread_name(name);
    try {
      if constexpr (std::invocable<F&, std::stop_token>) {
        body(std::move(stop));
      } else {
        body();
      }
    } catch (const std::exception& error) {
      report_escaped(name, error.what());
    } catch (...) {
      report_escaped(name, "an exception of unknown type");
    }
  };
}
}  // namespace detail

// Starts a thread named `name` (see os_thread_name) running `body`, which takes a
// std::stop_token (or nothing); the returned std::jthread requests that stop and joins when
// it goes. The name is set from inside the new thread before `body` begins. An exception
// escaping `body` is caught, written to standard error with the thread's name, and the
// thread ends; the owner notices only by whatever state `body` left behind, so a service
// puts itself into its error state inside `body`. If the system can't start a thread at
// all, the program ends. Callable from any thread.
template <ThreadBody F>
std::jthread start_thread(std::string name, F body) {
  try {
    detail::check_refusal(name);
    return std::jthread(detail::named_body(name, std::move(body)));
  } catch (const std::exception& error) {
    detail::thread_start_failed(name, error.what());
  }
}

// As start_thread(), for a caller that can carry on without the thread: when the system
// can't start one, `body` never runs and the answer is a neutral failure for the caller to
// replace by its own sentence. Callable from any thread.
template <ThreadBody F>
Result<std::jthread> try_start_thread(std::string name, F body) {
  try {
    detail::check_refusal(name);
    return std::jthread(detail::named_body(std::move(name), std::move(body)));
  } catch (const std::exception&) {
    return Error("Taak kon niet starten");
  }
}

// Test seam: while it lives, a thread named `name` cannot start, as when the system has no
// thread left to give: start_thread() ends the program and try_start_thread() fails, with
// `body` not run. Other names start as usual. Refusals nest; a name stays refused while any
// refusal of it lives. Construct and destroy on one thread; the refusal takes effect on
// every thread at once.
//
//   const threads::ScopedThreadRefusal no_worker("morvel-output");
class ScopedThreadRefusal {
 public:
  explicit ScopedThreadRefusal(std::string name);
  ~ScopedThreadRefusal();
  ScopedThreadRefusal(const ScopedThreadRefusal&) = delete;
  ScopedThreadRefusal& operator=(const ScopedThreadRefusal&) = delete;

 private:
  const std::string name_;
};

// Ends the ownership of `thread`: requests its stop, then joins it, or, when the caller is
// that thread itself (its owner was freed from inside its own body), hands it to the
// process's reaper thread, which joins it once it has run out, since a thread can't wait for
// itself. The body must then hold what it still uses. The program's end joins what the
// reaper holds; a thread handed over after that (as the program ends) runs out by itself.
void end_thread(std::jthread& thread) noexcept;

// Runs `body` on a new thread named `name` (see os_thread_name) with a stack of `stack_bytes`
// and waits for it to end, for work that needs a larger stack than std::jthread's default.
// An exception escaping `body` is caught and written to standard error, as by start_thread().
// Fails with the system's text, "<description> (os error N)", when no such thread can be
// started; `body` has not run then. Callable from any thread; blocks until `body` returns.
Result<void> run_with_stack(const std::string& name, std::size_t stack_bytes,
                            const std::function<void()>& body);

}  // namespace morvel_base::threads
