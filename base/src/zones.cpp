#include "base/src/zones.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/src/files.h"
#include "base/src/tz_rule.h"

namespace morvel_base::zones {
namespace {

// Where date/tz finds the database on Linux; the footers below are read from the same files.
constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";
// A zone file holds a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxZoneFile = 512 * 1024;
using tz_rule::kFactory;
using tz_rule::local_seconds;
using tz_rule::valid;

// ---------------------------------------------------------------------------------------------
// Names

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Segments of ASCII letters, digits, "_", "-" and "+", each beginning with a letter, joined
// by single slashes: the shape of every IANA name, and of no path that could leave the zone
// folder.
bool has_iana_shape(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  bool segment_start = true;
  for (const char c : name) {
    if (c == '/') {
      if (segment_start) {
        return false;
      }
      segment_start = true;
      continue;
    }
    if (segment_start
            ? !is_ascii_letter(c)
            : !(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '+')) {
      return false;
    }
    segment_start = false;
  }
  return !segment_start;
}

// The zone of `name` in date/tz's database, or null. Names of the system's zone folder that
// are no IANA names are refused before the database is asked.
const date::time_zone* locate(std::string_view name) {
  if (!has_iana_shape(name) || name == "localtime" || name == "posixrules") {
    return nullptr;
  }
  try {
    return date::locate_zone(name);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return nullptr;  // Unknown name, or no readable database.
  }
}

// ---------------------------------------------------------------------------------------------

// The rule in the footer of the zone file of `name` (a located zone name): the text between
// the last two line feeds of a TZif file of version 2 or later.
std::optional<tz_rule::Footer> footer_of(std::string_view name) {
  const Result<std::string> file =
      files::read_file(std::string(kZoneFolder) + std::string(name), kMaxZoneFile);
  if (!file.has_value() || file->size() < 6 || !file->starts_with("TZif") || (*file)[4] < '2' ||
      file->back() != '\n') {
    return std::nullopt;
  }
  const std::string_view text(*file);
  const std::size_t start = text.rfind('\n', text.size() - 2);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  return tz_rule::read_rule(text.substr(start + 1, text.size() - start - 2));
}

}  // namespace

bool known_zone(std::string_view name) { return name == kFactory || locate(name) != nullptr; }

Conversion to_utc(std::string_view zone, const CivilTime& local) {
  if (zone == kFactory) {
    return tz_rule::in_factory_zone(local);
  }
  const date::time_zone* found = locate(zone);
  if (found == nullptr) {
    return {Mapping::UnknownZone, 0};
  }
  if (!valid(local)) {
    return {Mapping::InvalidTime, 0};
  }
  const std::int64_t seconds = local_seconds(local);
  date::local_info info;
  try {
    info = found->get_info(date::local_seconds(std::chrono::seconds(seconds)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return {Mapping::UnknownZone, 0};  // The zone's file does not read.
  }
  switch (info.result) {
    case date::local_info::nonexistent:
      return {Mapping::Nonexistent, 0};
    case date::local_info::ambiguous:
      return {Mapping::Ambiguous, 0};
    default:
      break;
  }
  // date/tz answers the last listed offset for every later time; the zone's own rule knows
  // better there.
  if (info.first.end >= date::sys_days(date::year(10'000) / 1 / 1)) {
    if (const std::optional<tz_rule::Footer> footer = footer_of(zone)) {
      return tz_rule::by_rule(*footer, seconds);
    }
  }
  return {Mapping::Unique, seconds - info.first.offset.count()};
}

}  // namespace morvel_base::zones
