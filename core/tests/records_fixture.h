// What the record and controller tests share to build their input and read their answers:
// strict JSON from a text, the sentence of a refusal, numbered UUID texts whose byte order is
// their number's order, and the small songs and setlists most tests start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/agenda.h"
#include "core/src/records.h"

namespace morvel_show_core::testing_support {

// Ids the controller tests give their songs, setlists and presets.
inline constexpr std::string_view kSongA = "6f1c2a4e-0b7d-4c55-9a63-00000000000a";
inline constexpr std::string_view kSongB = "6f1c2a4e-0b7d-4c55-9a63-00000000000b";
inline constexpr std::string_view kSongC = "6f1c2a4e-0b7d-4c55-9a63-00000000000c";
inline constexpr std::string_view kSongD = "6f1c2a4e-0b7d-4c55-9a63-00000000000d";
inline constexpr std::string_view kSongE = "6f1c2a4e-0b7d-4c55-9a63-00000000000e";
inline constexpr std::string_view kSet = "9b2d7e10-3c4f-4a1b-8e2d-000000000001";
inline constexpr std::string_view kOtherSet = "9b2d7e10-3c4f-4a1b-8e2d-000000000002";

// The songs of three_songs() (library_fixture.h), titled "alpha", "Beta" and "charlie": their
// byte order differs from the order of the titles, so a playing order built by id instead of
// by title shows up at once. kSetId is that library's setlist.
inline constexpr std::string_view kAlpha = "30000000-0000-4000-8000-000000000000";
inline constexpr std::string_view kBeta = "10000000-0000-4000-8000-000000000000";
inline constexpr std::string_view kCharlie = "20000000-0000-4000-8000-000000000000";
inline constexpr std::string_view kSetId = "40000000-0000-4000-8000-000000000000";

// `text` read by the strict reader (up to 16 MiB). A text that does not read fails the test
// and gives null, so the test goes on to report what else is wrong.
inline boost::json::value parsed(std::string_view text) {
  morvel_base::Result<boost::json::value> value = morvel_base::json::parse(text, 1 << 24);
  EXPECT_TRUE(value.has_value()) << (value.has_value() ? "" : value.error()) << ": " << text;
  return value.has_value() ? std::move(value).value() : boost::json::value();
}

// The sentence `result` was refused with; empty when it succeeded.
template <typename T>
std::string error_of(const morvel_base::Result<T>& result) {
  return result.has_value() ? "" : result.error();
}

// `part` `count` times over.
inline std::string repeated(std::string_view part, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += part;
  }
  return text;
}

// The UUID text `head` (its first 24 characters, up to the last dash) followed by `number`
// in twelve zero-padded digits.
inline std::string numbered_uuid(std::uint64_t number,
                                 std::string_view head = "00000000-0000-4000-8000-") {
  const std::string digits = std::to_string(number);
  return std::string(head) + std::string(12 - digits.size(), '0') + digits;
}

// Ids whose byte order is (kind, number) order: `kind` in the first eight hex digits.
inline std::string id_of(int kind, int number) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0b7d-4c55-9a63-%012d", kind, number);
  return text;
}
inline std::string song_id(int number) { return id_of(1, number); }
inline std::string set_id(int number) { return id_of(2, number); }

// The song numbered `number` (id song_id(number)) with just a title.
inline Song song(int number, std::string title) {
  Song record;
  record.id = song_id(number);
  record.title = std::move(title);
  return record;
}

// A song with a title that calls `presets`, in that order.
inline Song song(std::string_view id, std::string_view title,
                 std::vector<std::string> presets = {}) {
  Song record;
  record.id = std::string(id);
  record.title = std::string(title);
  record.presets = std::move(presets);
  return record;
}

// A setlist that plays `songs` in that order.
inline Setlist setlist(std::string_view id, std::string_view name, std::vector<std::string> songs) {
  Setlist record;
  record.id = std::string(id);
  record.name = std::string(name);
  record.songs = std::move(songs);
  return record;
}

// The appointment `id` (its feed's `uid`) with `title`: all day on 1 May 2024 in Amsterdam,
// as the feed has it.
inline agenda::Event all_day_event(std::string id, std::string uid, std::string title) {
  agenda::Event record;
  record.id = std::move(id);
  record.uid = std::move(uid);
  record.title = std::move(title);
  record.start = "2024-05-01";
  record.end = "2024-05-02";
  record.all_day = true;
  record.zone = "Europe/Amsterdam";
  record.source_present = true;
  return record;
}

// A JSON array of `values`, as the page sends id and head lists.
inline boost::json::array texts(const std::vector<std::string>& values) {
  boost::json::array array;
  for (const std::string& value : values) {
    array.emplace_back(value);
  }
  return array;
}

}  // namespace morvel_show_core::testing_support
