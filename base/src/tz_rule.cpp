// The POSIX TZ rule of a zone file's footer, read and applied; see tz_rule.h.
#include "base/src/tz_rule.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/civil.h"

namespace morvel_base::tz_rule {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one footer. Helpers move pos_ past what they accept and don't put it back when
// they fail partway, so read() gives up at the first failure and a reader serves for a single
// read().
class FooterReader {
 public:
  explicit FooterReader(std::string_view text) : text_(text) {}

  // Nothing when the text is no rule with daylight saving time (a constant offset too).
  std::optional<Footer> read() {
    Footer footer;
    if (!name()) {
      return std::nullopt;
    }
    // The rule counts offsets west of UTC and Footer counts them east, hence the change of sign:
    // the "-1" of "CET-1" reads as -3600 and becomes a standard_east of 3600.
    const std::optional<std::int64_t> standard_west = offset(24);
    if (!standard_west || at_end() || !name()) {
      return std::nullopt;
    }
    footer.standard_east = -*standard_west;
    // A daylight name without an offset of its own means one hour ahead of standard time: 7200 for
    // "CET-1CEST,". A written offset replaces this below.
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
    // Text left over after the second date makes the whole rule unreadable; it is not ignored.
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
      // The count includes both angle brackets, so "<>" is refused.
      return take('>') && pos_ - begin > 2;
    }
    while (!at_end() && is_ascii_letter(peek())) {
      ++pos_;
    }
    return pos_ - begin >= 3;
  }

  // Digits beyond max_digits stay unread, and the caller then fails on them where it expects a
  // separator. Callers ask for at most three, so value can't overflow.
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
    // Minutes, then seconds, which can only follow minutes. The sign is applied to the finished
    // sum: "-5:30" is -(18000 + 1800) = -19800.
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
      // Without "J" the count starts at 0, and since number() reads no sign, only the upper bound
      // needs a check there.
      if (!n || (julian ? *n < 1 || *n > 365 : *n > 365)) {
        return std::nullopt;
      }
      date.kind = julian ? RuleDate::Kind::Julian : RuleDate::Kind::ZeroBased;
      date.first = *n;
    }
    if (take('/')) {
      // Up to 167 hours either way, so the change may fall days before or after the date named.
      // Without this part the time keeps RuleDate's default.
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
      // J60 is March 1 in every year: 59 days after New Year in a common year, 60 in a leap year.
      return new_year + rule.first - 1 + (civil::is_leap_year(year) && rule.first >= 60 ? 1 : 0);
    case RuleDate::Kind::ZeroBased:
      return new_year + rule.first;
    case RuleDate::Kind::MonthWeekDay:
      break;
  }
  const std::int64_t first = civil::days_from_civil(year, rule.first, 1);
  // First the month's first such weekday (adding 7 keeps the remainder from going negative), then
  // whole weeks on. M10.5.0 in 2024: October 1 is a Tuesday, so (0 - 2 + 7) % 7 = 5 gives October
  // 6, and four weeks more give November 3. The loop below steps back to October 27, the last
  // Sunday.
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

// Takes the year from the standard-time clock and tries the periods that begin in the year before,
// in it and after it: a southern summer begun last year may still be running, and a rule's time
// can push a change across New Year.
bool daylight_at(const Footer& footer, std::int64_t utc) {
  const std::int64_t year =
      civil::civil_from_days(civil::floor_div(utc + footer.standard_east, 86'400)).year;
  for (std::int64_t k = year - 1; k <= year + 1; ++k) {
    const std::int64_t begins = change_at(footer.start, k, footer.standard_east);
    std::int64_t ends = change_at(footer.end, k, footer.daylight_east);
    if (ends <= begins) {  // Southern hemisphere: the period ends in the next year.
      ends = change_at(footer.end, k + 1, footer.daylight_east);
    }
    // The end is exclusive: at the very instant of the change back, standard time already holds.
    if (begins <= utc && utc < ends) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The month is checked before the day, so days_in_month() is only asked about months 1 to 12.
bool valid(const zones::CivilTime& t) {
  return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= civil::days_in_month(t.year, t.month) && t.hour >= 0 && t.hour <= 23 &&
         t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

std::int64_t local_seconds(const zones::CivilTime& t) {
  return civil::days_from_civil(t.year, t.month, t.day) * 86'400 + t.hour * 3'600 + t.minute * 60 +
         t.second;
}

zones::Conversion in_factory_zone(const zones::CivilTime& local) {
  return valid(local) ? zones::Conversion{zones::Mapping::Unique, local_seconds(local)}
                      : zones::Conversion{zones::Mapping::InvalidTime, 0};
}

std::optional<Footer> read_rule(std::string_view text) { return FooterReader(text).read(); }

// Reads the wall clock once with each offset and keeps the readings whose offset is really in
// force at the instant they give. With "CET-1CEST,M3.5.0,M10.5.0/3" both changes come at 01:00
// UTC. 02:30 on the spring day gives 01:30 UTC as standard and 00:30 as daylight time, and neither
// holds: Nonexistent. On the autumn day the same two instants both hold: Ambiguous.
zones::Conversion by_rule(const Footer& footer, std::int64_t local) {
  const std::int64_t as_standard = local - footer.standard_east;
  const std::int64_t as_daylight = local - footer.daylight_east;
  const bool standard = !daylight_at(footer, as_standard);
  const bool daylight = daylight_at(footer, as_daylight);
  if (standard && daylight && as_standard != as_daylight) {
    return {zones::Mapping::Ambiguous, 0};
  }
  if (standard) {
    return {zones::Mapping::Unique, as_standard};
  }
  if (daylight) {
    return {zones::Mapping::Unique, as_daylight};
  }
  return {zones::Mapping::Nonexistent, 0};
}

}  // namespace morvel_base::tz_rule
