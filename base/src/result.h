// Errors as values: a `Result<T>` holds either a T or one complete Dutch sentence for the
// user. `TRY` unwraps a result or returns its sentence from the enclosing function.
//
//   Result<Song> read_song(const boost::json::value& json);
//   Result<void> save(const Song& song) {
//     const Song checked = TRY(validate(song));
//     ...
//     return {};
//   }
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvel_base {

// A failure on its way into a Result, like std::unexpected: `return Error("...");`.
class Error {
 public:
  explicit Error(std::string sentence) : sentence_(std::move(sentence)) {}
  explicit Error(std::string_view sentence) : sentence_(sentence) {}
  explicit Error(const char* sentence) : sentence_(sentence) {}
  const std::string& sentence() const& { return sentence_; }
  std::string&& sentence() && { return std::move(sentence_); }

 private:
  std::string sentence_;
};

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result holds values, not references");

 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}        // NOLINT: implicit
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Any value a T can be built from, e.g. a string literal for Result<std::string>.
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                       // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error).sentence()) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Preconditions: has_value().
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  // Precondition: !has_value(). The Dutch sentence.
  const std::string& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  std::string&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  T& checked() {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& checked() const {
    assert(has_value());
    return std::get<0>(state_);
  }

  std::variant<T, std::string> state_;
};

// The form for actions without a value: `return {};` is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error).sentence()), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  void operator*() const { assert(has_value()); }

  const std::string& error() const& {
    assert(!has_value());
    return error_;
  }
  std::string&& error() && {
    assert(!has_value());
    return std::move(error_);
  }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace morvel_base

// Evaluates `expr` (a Result). On failure returns its sentence from the enclosing function,
// which must return some Result; on success the expression yields the moved-out value.
// Use it only as a whole statement or a whole initialiser (`const auto x = TRY(...);`),
// never inside a braced initialiser, a constructor call, an argument list or a condition:
// returning from the middle of aggregate initialisation skips the destructors of the members
// already built. Take each fallible value first, then build the record from them.
#define TRY(expr)                                                         \
  __extension__({                                                         \
    auto&& morvel_try_result_ = (expr);                                   \
    if (!morvel_try_result_.has_value()) {                                \
      return ::morvel_base::Error(std::move(morvel_try_result_).error()); \
    }                                                                     \
    std::move(morvel_try_result_).value();                                \
  })
