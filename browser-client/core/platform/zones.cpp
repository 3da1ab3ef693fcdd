// The WebAssembly platform part of base/src/zones.h, on the zone data embedded at build time
// (zone_data.h): the same names, the same listed changes of offset and the same rules after
// them as the desktop's tz database gave when the core was built.
#include "base/src/zones.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/tz_rule.h"
#include "browser-client/core/platform/zone_data.h"

namespace morvel_base::zones {
namespace {

namespace zone_data = morvel_browser_client::zone_data;

using tz_rule::kFactory;
using tz_rule::local_seconds;
using tz_rule::valid;

struct Segment {
  std::int64_t begin = 0;  // UTC seconds; the first segment has no beginning.
  std::int64_t east = 0;
};

struct Zone {
  std::vector<Segment> segments;
  std::optional<tz_rule::Footer> footer;
};

const zone_data::Entry* find(std::string_view name) {
  const std::span<const zone_data::Entry> all = zone_data::entries();
  const auto found = std::lower_bound(
      all.begin(), all.end(), name,
      [](const zone_data::Entry& entry, std::string_view key) { return entry.name < key; });
  return found != all.end() && found->name == name ? &*found : nullptr;
}

std::int64_t number(std::string_view& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return error == std::errc() ? value : 0;
}

// The zone of `entry` read from its text once; the page runs one thread.
const Zone& zone_of(const zone_data::Entry& entry) {
  static std::map<std::string_view, Zone> read;
  const auto kept = read.find(entry.name);
  if (kept != read.end()) {
    return kept->second;
  }
  Zone zone;
  std::string_view text = entry.segments;
  zone.segments.push_back({0, number(text)});
  while (text.starts_with(' ')) {
    text.remove_prefix(1);
    Segment segment;
    segment.begin = number(text);
    text.remove_prefix(1);  // ':'
    segment.east = number(text);
    zone.segments.push_back(segment);
  }
  if (!entry.footer.empty()) {
    zone.footer = tz_rule::read_rule(entry.footer);
  }
  return read.emplace(entry.name, std::move(zone)).first->second;
}

}  // namespace

bool known_zone(std::string_view name) { return name == kFactory || find(name) != nullptr; }

Conversion to_utc(std::string_view zone, const CivilTime& local) {
  if (zone == kFactory) {
    return tz_rule::in_factory_zone(local);
  }
  const zone_data::Entry* entry = find(zone);
  if (entry == nullptr) {
    return {Mapping::UnknownZone, 0};
  }
  if (!valid(local)) {
    return {Mapping::InvalidTime, 0};
  }
  const Zone& data = zone_of(*entry);
  const std::int64_t seconds = local_seconds(local);
  // Every segment in which the wall-clock time occurs: none in a gap, two in an overlap.
  std::size_t matches = 0;
  std::size_t matched = 0;
  const std::vector<Segment>& segments = data.segments;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::int64_t utc = seconds - segments[k].east;
    const bool after_begin = k == 0 || segments[k].begin <= utc;
    const bool before_end = k + 1 == segments.size() || utc < segments[k + 1].begin;
    if (after_begin && before_end) {
      ++matches;
      matched = k;
    }
  }
  if (matches == 0) {
    return {Mapping::Nonexistent, 0};
  }
  if (matches > 1) {
    return {Mapping::Ambiguous, 0};
  }
  if (matched + 1 == segments.size() && data.footer.has_value()) {
    return tz_rule::by_rule(*data.footer, seconds);
  }
  return {Mapping::Unique, seconds - segments[matched].east};
}

}  // namespace morvel_base::zones
