#include "base/src/zones.h"

#include <date/tz.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/civil.h"
#include "base/src/files.h"

namespace morvel_base::zones {
namespace {

// Where date/tz finds the database on Linux; the footers below are read from the same files.
constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";
// A zone file holds a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxZoneFile = 512 * 1024;
// An IANA zone of constant offset 0 that date/tz leaves out of its list.
constexpr std::string_view kFactory = "Factory";

// ---------------------------------------------------------------------------------------------
// Civil times

bool valid(const CivilTime& t) {
  return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= civil::days_in_month(t.year, t.month) && t.hour >= 0 && t.hour <= 23 &&
         t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// The civil time as seconds counted as if the wall clock were UTC.
std::int64_t local_seconds(const CivilTime& t) {
  return civil::days_from_civil(t.year, t.month, t.day) * 86'400 + t.hour * 3'600 + t.minute * 60 +
         t.second;
}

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
// The POSIX TZ rule in a zone file's footer, e.g. "CET-1CEST,M3.5.0,M10.5.0/3": what the
// zone does after the last change of offset its file lists.

struct RuleDate {
  enum class Kind { Julian, ZeroBased, MonthWeekDay };  // "Jn", "n", "Mm.w.d"
  Kind kind = Kind::MonthWeekDay;
  int first = 0;              // Jn: n; n: n; M: month.
  int week = 0;               // M only: 1 to 5, 5 meaning the last.
  int day = 0;                // M only: 0 (Sunday) to 6.
  std::int64_t time = 7'200;  // Seconds after midnight of the local time before the change.
};

struct Footer {
  std::int64_t standard_east = 0;  // Seconds east of UTC.
  std::int64_t daylight_east = 0;
  RuleDate start;  // Daylight saving time begins.
  RuleDate end;    // It ends.
};

class FooterReader {
 public:
  explicit FooterReader(std::string_view text) : text_(text) {}

  // Nothing when the text is no rule with daylight saving time (a constant offset too).
  std::optional<Footer> read() {
    Footer footer;
    if (!name()) {
      return std::nullopt;
    }
    const std::optional<std::int64_t> standard_west = offset(24);
    if (!standard_west || at_end() || !name()) {
      return std::nullopt;
    }
    footer.standard_east = -*standard_west;
    footer.daylight_east = footer.standard_east + 3'600;
    if (!at_end() && peek() != ',') {
      const std::optional<std::int64_t> daylight_west = offset(24);
      if (!daylight_west) {
        return std::nullopt;
      }
      footer.daylight_east = -*daylight_west;
    }
    if (!take(',')) {
      return std::nullopt;
    }
    const std::optional<RuleDate> start = rule_date();
    if (!start || !take(',')) {
      return std::nullopt;
    }
    const std::optional<RuleDate> end = rule_date();
    if (!end || !at_end()) {
      return std::nullopt;
    }
    footer.start = *start;
    footer.end = *end;
    return footer;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (!at_end() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // "<+0330>" or three or more letters.
  bool name() {
    const std::size_t begin = pos_;
    if (take('<')) {
      while (!at_end() && peek() != '>') {
        ++pos_;
      }
      return take('>') && pos_ - begin > 2;
    }
    while (!at_end() && is_ascii_letter(peek())) {
      ++pos_;
    }
    return pos_ - begin >= 3;
  }

  std::optional<int> number(int max_digits) {
    int value = 0;
    int count = 0;
    while (!at_end() && is_ascii_digit(peek()) && count < max_digits) {
      value = value * 10 + (peek() - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) {
      return std::nullopt;
    }
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours at most `max_hours`.
  std::optional<std::int64_t> offset(int max_hours) {
    const bool negative = take('-');
    if (!negative) {
      take('+');
    }
    const std::optional<int> hours = number(3);
    if (!hours || *hours > max_hours) {
      return std::nullopt;
    }
    std::int64_t seconds = *hours * 3'600;
    for (const int scale : {60, 1}) {
      if (!take(':')) {
        break;
      }
      const std::optional<int> part = number(2);
      if (!part || *part > 59) {
        return std::nullopt;
      }
      seconds += *part * scale;
    }
    return negative ? -seconds : seconds;
  }

  std::optional<RuleDate> rule_date() {
    RuleDate date;
    if (take('M')) {
      const std::optional<int> month = number(2);
      if (!month || *month < 1 || *month > 12 || !take('.')) {
        return std::nullopt;
      }
      const std::optional<int> week = number(1);
      if (!week || *week < 1 || *week > 5 || !take('.')) {
        return std::nullopt;
      }
      const std::optional<int> day = number(1);
      if (!day || *day > 6) {
        return std::nullopt;
      }
      date.kind = RuleDate::Kind::MonthWeekDay;
      date.first = *month;
      date.week = *week;
      date.day = *day;
    } else {
      const bool julian = take('J');
      const std::optional<int> n = number(3);
      if (!n || (julian ? *n < 1 || *n > 365 : *n > 365)) {
        return std::nullopt;
      }
      date.kind = julian ? RuleDate::Kind::Julian : RuleDate::Kind::ZeroBased;
      date.first = *n;
    }
    if (take('/')) {
      const std::optional<std::int64_t> time = offset(167);
      if (!time) {
        return std::nullopt;
      }
      date.time = *time;
    }
    return date;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The day (since 1970-01-01) on which `rule` falls in `year`.
std::int64_t rule_day(const RuleDate& rule, std::int64_t year) {
  const std::int64_t new_year = civil::days_from_civil(year, 1, 1);
  switch (rule.kind) {
    case RuleDate::Kind::Julian:  // February 29 is never counted.
      return new_year + rule.first - 1 + (civil::is_leap_year(year) && rule.first >= 60 ? 1 : 0);
    case RuleDate::Kind::ZeroBased:
      return new_year + rule.first;
    case RuleDate::Kind::MonthWeekDay:
      break;
  }
  const std::int64_t first = civil::days_from_civil(year, rule.first, 1);
  std::int64_t day = first + (rule.day - civil::weekday(first) + 7) % 7 + 7 * (rule.week - 1);
  while (day >= first + civil::days_in_month(year, rule.first)) {
    day -= 7;
  }
  return day;
}

// The UTC instant of `rule`'s change in `year`, its time read on the clock before the change.
std::int64_t change_at(const RuleDate& rule, std::int64_t year, std::int64_t east_before) {
  return rule_day(rule, year) * 86'400 + rule.time - east_before;
}

bool daylight_at(const Footer& footer, std::int64_t utc) {
  const std::int64_t year =
      civil::civil_from_days(civil::floor_div(utc + footer.standard_east, 86'400)).year;
  for (std::int64_t k = year - 1; k <= year + 1; ++k) {
    const std::int64_t begins = change_at(footer.start, k, footer.standard_east);
    std::int64_t ends = change_at(footer.end, k, footer.daylight_east);
    if (ends <= begins) {  // Southern hemisphere: the period ends in the next year.
      ends = change_at(footer.end, k + 1, footer.daylight_east);
    }
    if (begins <= utc && utc < ends) {
      return true;
    }
  }
  return false;
}

Conversion by_footer(const Footer& footer, std::int64_t local) {
  const std::int64_t as_standard = local - footer.standard_east;
  const std::int64_t as_daylight = local - footer.daylight_east;
  const bool standard = !daylight_at(footer, as_standard);
  const bool daylight = daylight_at(footer, as_daylight);
  if (standard && daylight && as_standard != as_daylight) {
    return {Mapping::Ambiguous, 0};
  }
  if (standard) {
    return {Mapping::Unique, as_standard};
  }
  if (daylight) {
    return {Mapping::Unique, as_daylight};
  }
  return {Mapping::Nonexistent, 0};
}

// The rule in the footer of the zone file of `name` (a located zone name): the text between
// the last two line feeds of a TZif file of version 2 or later.
std::optional<Footer> footer_of(std::string_view name) {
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
  return FooterReader(text.substr(start + 1, text.size() - start - 2)).read();
}

}  // namespace

bool known_zone(std::string_view name) { return name == kFactory || locate(name) != nullptr; }

Conversion to_utc(std::string_view zone, const CivilTime& local) {
  if (zone == kFactory) {
    return valid(local) ? Conversion{Mapping::Unique, local_seconds(local)}
                        : Conversion{Mapping::InvalidTime, 0};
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
    if (const std::optional<Footer> footer = footer_of(zone)) {
      return by_footer(*footer, seconds);
    }
  }
  return {Mapping::Unique, seconds - info.first.offset.count()};
}

}  // namespace morvel_base::zones
