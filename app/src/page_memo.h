// What one page has been handed, so that an answer can travel as the parts that changed: the
// page's bridge keeps each large object it receives in one of a few slots, and an answer
// shaped like a kept one (the same top-level keys) is written with every part that equals the
// kept one's left out, for the page to take from its slot. A state snapshot of a big library
// is megabytes, of which one action changes little. Owns the kept values; no thread.
//
//   page_memo::Memo memo;  // One per loaded page, fed every value the page is handed.
//   const page_memo::Encoded sent = memo.encode(std::move(answer));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

namespace morvel_setlist_app_lib::page_memo {

// How many values the page keeps: one per shape of large answer (a bare state, a state in
// "state", a state with a warning) and one more.
inline constexpr std::size_t kSlots = 4;
// Smaller objects are cheap to send whole and are not kept.
inline constexpr std::size_t kKeptBytes = 16 * 1024;

// A value as the page receives it.
struct Encoded {
  // Canonical JSON of the value; the parts taken from slot `base` are written as null.
  std::string text;
  // Where those parts are, as morvel_base::json::CanonicalDelta::same says; "[]" for none.
  std::string same = "[]";
  int base = -1;   // The slot the left-out parts come from; -1: none.
  int store = -1;  // The slot the page keeps the rebuilt value in; -1: it keeps nothing.
};

class Memo {
 public:
  // `value` as the page must receive it after every value encoded before; keeps a large
  // object (moved in) in the slot that held its shape, else in the one unused longest. Not
  // thread-safe: the caller encodes one page's values one at a time, in the order in which
  // that page receives them.
  Encoded encode(boost::json::value value);

  // The value that the last encode() put out of its slot, if any: freeing a large tree takes
  // longer than encoding against it, so the caller frees it once the delivery is on its way.
  std::optional<boost::json::value> take_replaced() { return std::exchange(replaced_, {}); }

 private:
  // Values are only ever move-constructed into place (emplace): assigning one that lives in
  // another memory resource (an answer built in an arena) would copy it element by element.
  struct Slot {
    std::string shape;  // The object's keys; empty while the slot is unused.
    std::optional<boost::json::value> value;
    std::uint64_t used = 0;  // When it was last written; 0: never.
  };
  // Puts `value` into `slot`, its former value into replaced_.
  void keep(Slot& slot, boost::json::value value);

  std::array<Slot, kSlots> slots_;
  std::uint64_t clock_ = 0;
  std::optional<boost::json::value> replaced_;
};

}  // namespace morvel_setlist_app_lib::page_memo
