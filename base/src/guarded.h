// Guarded<T>: one mutex kept with the data it guards, so the data can't be reached without
// the lock, and the "poisoned" state: once an exception escapes while the lock is held, the
// data may be half-changed, and every later locker gets the owner's "Herstart ..." sentence.
//
//   guarded::Guarded<Setlists> setlists_{"Herstart de diredadi-app", Setlists{}};
//   auto setlists = TRY(setlists_.lock());   // Held until `setlists` goes.
//   setlists->add(song);
//   const Result<std::size_t> count = setlists_.with([](Setlists& s) { return s.size(); });
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/src/result.h"

namespace morvel_base::guarded {
namespace detail {

// Result<R>, except that a function already returning Result<U> gives Result<U>.
template <typename R>
struct Flattened {
  using type = Result<R>;
};
template <typename U>
struct Flattened<Result<U>> {
  using type = Result<U>;
};
template <typename R>
using FlattenedT = typename Flattened<R>::type;

}  // namespace detail

// Thread-safe: every member may be called from any thread. The lock is not re-entrant:
// locking again on a thread that holds it deadlocks. Lock order between several Guarded
// objects is written down by the service that owns them.
template <typename T>
class Guarded {
 public:
  // Proof of holding the lock: reaches the data through * and ->, and unlocks when it goes
  // (or when it is moved over). Move-only. Must not outlive its Guarded, and must go on the
  // thread that locked. If it goes while an exception that started after the locking is
  // unwinding, the Guarded is poisoned for good.
  template <typename U>
  class BasicLocked {
   public:
    BasicLocked(BasicLocked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          value_(std::exchange(other.value_, nullptr)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    BasicLocked& operator=(BasicLocked&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        value_ = std::exchange(other.value_, nullptr);
        exceptions_at_lock_ = other.exceptions_at_lock_;
      }
      return *this;
    }
    ~BasicLocked() { release(); }

    // Precondition: not moved from.
    U& operator*() const {
      assert(value_ != nullptr);
      return *value_;
    }
    U* operator->() const {
      assert(value_ != nullptr);
      return value_;
    }

   private:
    friend class Guarded;
    // Precondition: the caller has just locked owner.mutex_.
    BasicLocked(const Guarded& owner, U& value)
        : owner_(&owner), value_(&value), exceptions_at_lock_(std::uncaught_exceptions()) {}

    void release() noexcept {
      if (owner_ == nullptr) {
        return;
      }
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true);  // Before unlocking, so the next locker sees it.
      }
      owner_->releases_.fetch_add(1);  // While still held: see releases().
      owner_->mutex_.unlock();
      owner_ = nullptr;
      value_ = nullptr;
    }

    const Guarded* owner_;  // Its mutex_ is held by this object while non-null.
    U* value_;
    int exceptions_at_lock_;
  };
  using Locked = BasicLocked<T>;
  using ConstLocked = BasicLocked<const T>;

  // `poisoned_sentence` is what lock() answers once the data is poisoned.
  Guarded(std::string poisoned_sentence, T value)
      : poisoned_sentence_(std::move(poisoned_sentence)), value_(std::move(value)) {}
  // Builds the data in place from `args`.
  template <typename... Args>
  requires std::constructible_from<T, Args&&...>
  explicit Guarded(std::string poisoned_sentence, Args&&... args)
      : poisoned_sentence_(std::move(poisoned_sentence)), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Refuses, with the sentence given at construction, once poisoned
  // (then without waiting, if the poisoning is already known).
  Result<Locked> lock() { return lock_as(value_, poisoned_sentence_); }
  Result<ConstLocked> lock() const { return lock_as(value_, poisoned_sentence_); }
  // As lock(), but a poisoned Guarded answers `poisoned_sentence`, for callers that tell
  // the user something of their own about the same data.
  Result<Locked> lock(std::string_view poisoned_sentence) {
    return lock_as(value_, poisoned_sentence);
  }
  Result<ConstLocked> lock(std::string_view poisoned_sentence) const {
    return lock_as(value_, poisoned_sentence);
  }

  // Never waits: nullopt while another thread holds the lock (and, rarely, spuriously, as
  // std::mutex::try_lock may), so status answers can say "busy". Refuses like lock().
  Result<std::optional<Locked>> try_lock() { return try_lock_as(value_, poisoned_sentence_); }
  Result<std::optional<ConstLocked>> try_lock() const {
    return try_lock_as(value_, poisoned_sentence_);
  }
  Result<std::optional<Locked>> try_lock(std::string_view poisoned_sentence) {
    return try_lock_as(value_, poisoned_sentence);
  }
  Result<std::optional<ConstLocked>> try_lock(std::string_view poisoned_sentence) const {
    return try_lock_as(value_, poisoned_sentence);
  }

  // Runs `fn(data)` under the lock and returns its value as a Result: Result<void> for a
  // void fn, and fn's own Result<U> unchanged for a fn that returns one. Refuses like
  // lock(), without calling fn. An exception from fn poisons the Guarded and passes on.
  template <typename F>
  detail::FlattenedT<std::invoke_result_t<F&, T&>> with(F&& fn) {
    Result<Locked> locked = lock();
    return run_locked(locked, fn);
  }
  template <typename F>
  detail::FlattenedT<std::invoke_result_t<F&, const T&>> with(F&& fn) const {
    Result<ConstLocked> locked = lock();
    return run_locked(locked, fn);
  }

  // Whether an exception has escaped while the lock was held. Never goes back to false.
  bool poisoned() const { return poisoned_.load(); }

  // How many times the lock was let go so far. It moves just before each unlocking, so a
  // holder reads one number for as long as it holds the lock, and another thread that reads
  // that same number later knows the holder has not let go since: nothing done under any
  // later lock can have happened yet.
  std::uint64_t releases() const { return releases_.load(); }

 private:
  template <typename U>
  Result<BasicLocked<U>> lock_as(U& value, std::string_view poisoned_sentence) const {
    if (poisoned_.load()) {
      return Error(std::string(poisoned_sentence));
    }
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return Error(std::string(poisoned_sentence));
    }
    return BasicLocked<U>(*this, value);
  }

  template <typename U>
  Result<std::optional<BasicLocked<U>>> try_lock_as(U& value,
                                                    std::string_view poisoned_sentence) const {
    if (poisoned_.load()) {
      return Error(std::string(poisoned_sentence));
    }
    if (!mutex_.try_lock()) {
      return std::optional<BasicLocked<U>>();
    }
    if (poisoned_.load()) {
      mutex_.unlock();
      return Error(std::string(poisoned_sentence));
    }
    return std::optional<BasicLocked<U>>(BasicLocked<U>(*this, value));
  }

  template <typename U, typename F>
  static detail::FlattenedT<std::invoke_result_t<F&, U&>> run_locked(Result<BasicLocked<U>>& locked,
                                                                     F& fn) {
    using R = std::invoke_result_t<F&, U&>;
    static_assert(!std::is_reference_v<R>,
                  "with() hands back values: a reference would reach the data after unlocking");
    if (!locked.has_value()) {
      return Error(std::move(locked).error());
    }
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn, **locked);
      return {};
    } else {
      return std::invoke(fn, **locked);
    }
  }

  const std::string poisoned_sentence_;
  mutable std::mutex mutex_;                        // Mutable: const lockers lock it too.
  mutable std::atomic<bool> poisoned_{false};       // Set with mutex_ held; never cleared.
  mutable std::atomic<std::uint64_t> releases_{0};  // Raised with mutex_ held.
  T value_;                                         // Guarded by mutex_.
};

}  // namespace morvel_base::guarded

namespace morvel_base {
// Shared data is declared as morvel_base::Guarded<T> across the project.
using guarded::Guarded;
}  // namespace morvel_base
