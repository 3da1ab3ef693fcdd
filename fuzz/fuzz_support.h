// What the fuzz targets share: a fresh library folder per input under a fixed clock and random
// source, the checks that stop the run with a report, and the round-trip properties every
// target asks of the show core: an accepted change saves and reads back to the same state, a
// refused one leaves the library file byte for byte as it was. Owns the scratch folder of the
// input being run; nothing outlives one input.
//
//   fuzz::Library library;
//   fuzz::check_action(library.controller(), "sync/import_text", body);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/clock.h"
#include "base/src/random.h"
#include "core/src/controller.h"
#include "core/src/data.h"

namespace morvel_fuzz {

// Stops the run (libFuzzer then keeps the input as a crash) with `what` on standard error
// unless `condition` holds.
void require(bool condition, std::string_view what);
// As require(), with `detail` (an input excerpt, a sentence, ...) after the message.
void require(bool condition, std::string_view what, std::string_view detail);

// For a report: "accepted", or the sentence `result` refused with.
template <typename T>
std::string_view outcome(const morvel_base::Result<T>& result) {
  return result.has_value() ? std::string_view("accepted") : std::string_view(result.error());
}

// Whether `text` is well-formed UTF-8: no stray continuation byte, no cut-off or overlong
// sequence, no UTF-16 surrogate (U+D800-U+DFFF), nothing above U+10FFFF. Written apart from
// base's text::is_utf8 on purpose: the properties check the checks, so they must not share
// a fault with them.
bool well_formed_utf8(std::string_view text);
// Whether every string and every object key in `value`, at any depth, is well_formed_utf8.
bool well_formed_utf8(const boost::json::value& value);

// The whole file at `path`, or nothing when there is none.
std::optional<std::string> file_bytes(const std::filesystem::path& path);
// Writes `contents` to `path` plainly (no fsync: the folder is thrown away after the input).
void put_file(const std::filesystem::path& path, std::string_view contents);

// Every part of `data` as JSON values, strings byte for byte as held in memory (the text
// writer may have to replace what it cannot write; this must not hide such a difference).
boost::json::value state_of(const morvel_show_core::Data& data);

// A fresh folder in the temporary directory, removed with everything in it when this goes.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path library_file() const { return folder_ / "library.json"; }
  // The names in the folder other than library.json: a temporary file left behind, a copy.
  std::size_t stray_files() const;

 private:
  std::filesystem::path folder_;
};

// A fixed wall clock (2024-05-01T12:00:00Z, after every date the seeds carry) and a random
// source from `seed` while it lives, so that a replayed input runs exactly as it ran when found.
class FixedWorld {
 public:
  explicit FixedWorld(std::uint64_t seed = 1);
  FixedWorld(const FixedWorld&) = delete;
  FixedWorld& operator=(const FixedWorld&) = delete;

 private:
  morvel_base::clock::ScopedWallClock clock_;
  morvel_base::random::ScopedRandomOverride random_;
};

// One input's library: a fixed world and a scratch folder whose library.json holds a fresh
// library, opened. Libraries made with different seeds have different actor ids.
class Library {
 public:
  explicit Library(std::uint64_t seed = 1);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  morvel_show_core::Controller& controller() { return *controller_; }

 private:
  FixedWorld world_;
  Scratch scratch_;
  std::optional<morvel_show_core::Controller> controller_;
};

// Opens the library file again and requires the same state as `controller` holds, with the
// file unchanged by the opening; then requires that saving it once more writes the same bytes.
void require_reopens_same(const morvel_show_core::Controller& controller);

// Runs `action` with `body` and checks its outcome against the library file. Accepted: every
// text held is well-formed UTF-8, the file holds exactly what the controller would write, and
// it reopens to the same state. Refused: the file is byte-identical, the controller's state is
// unchanged and no other file appeared. Answers what the action answered.
morvel_base::Result<boost::json::value> check_action(morvel_show_core::Controller& controller,
                                                     std::string_view action,
                                                     const boost::json::value& body);

}  // namespace morvel_fuzz
