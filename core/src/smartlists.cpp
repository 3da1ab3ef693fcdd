/*
 * Works out which songs a smart setlist stands for at a given instant. The specification is JSON
 * text in the setlist's source fields; spec() reads and validates it, resolve() filters the songs
 * by its rules and sorts the matches, and project() puts their ids in a copy of the setlist. Rules
 * and sort keys share one notion of a cell, a number, a text or nothing, computed per song.
 * Performance figures come from started agenda events and fixed setlists, and are what makes a
 * result depend on time. Specifications also arrive through the controller's save record and
 * BandHelper rows.
 */
#include "core/src/smartlists.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cmath>
#include <compare>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "core/src/body.h"
#include "core/src/cell_numbers.h"
#include "core/src/field_checks.h"

namespace morvel_show_core::smartlists {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;

// ---- Reading and writing the records ----

constexpr std::string_view kRuleNames[] = {"field", "operator", "value"};
// Each enumerator is the position of its name in the array above it, and so the place of the value
// in the array form. The same holds for the two enums that follow.
enum RuleField : std::size_t { kRuleField, kRuleOperator, kRuleValue };
constexpr std::string_view kSpecNames[] = {"version",    "logic",      "rules",
                                           "sort_field", "descending", "seed"};
enum SpecField : std::size_t {
  kSpecVersion,
  kSpecLogic,
  kSpecRules,
  kSpecSortField,
  kSpecDescending,
  kSpecSeed
};
constexpr std::string_view kSaveNames[] = {"id", "name", "spec", "heads"};
enum SaveField : std::size_t { kSaveId, kSaveName, kSaveSpec, kSaveHeads };

// ---- Numbers and dates ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal floating-point form everywhere numbers are typed in; overflow gives an infinity,
// underflow zero.
std::optional<double> read_float(std::string_view input) {
  return cell_numbers::decimal<double>(input, cell_numbers::NanForm::Bare);
}

// Keeps infinities and NaN out of cells, as Cell::of_number requires: 1e999 reads as an infinity
// and gives nothing here.
std::optional<double> read_finite(std::string_view input) {
  const std::optional<double> value = read_float(input);
  if (!value.has_value() || !std::isfinite(*value)) {
    return std::nullopt;
  }
  return value;
}

// The latest instant `date` accepts: 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastSecond = 253'402'300'799;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Smaller numbers are not taken as timestamps, so the digits 20240101 do not pass for a count of
// seconds.
constexpr std::int64_t kSmallestTimestamp = 100'000'000;
// Up to and including this value a number counts as seconds. 1,700,000,000 is kept as it is, and
// 1,700,000,000,000 is divided by 1000 and gives the same instant.
constexpr std::int64_t kLargestSecondsTimestamp = 100'000'000'000;

// Reads between `least` and `most` ASCII digits at `pos`, moving past them.
std::optional<int> read_digits(std::string_view input, std::size_t& pos, std::size_t least,
                               std::size_t most) {
  // Callers ask for at most four digits, which keeps the value far inside an int. Reading stops at
  // that limit, so in 20245-1-1 the year is 2024 and the next take() fails on the 5. After a
  // failure `pos` may have moved.
  int value = 0;
  std::size_t count = 0;
  while (pos < input.size() && count < most && is_digit(input[pos])) {
    value = value * 10 + (input[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < least) {
    return std::nullopt;
  }
  return value;
}

bool take(std::string_view input, std::size_t& pos, char expected) {
  if (pos < input.size() && input[pos] == expected) {
    ++pos;
    return true;
  }
  return false;
}

// Days since 1970-01-01 of a valid calendar day.
std::optional<std::int64_t> epoch_day(int year, int month, int day) {
  const std::chrono::year_month_day civil{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
  // The range tests work on the plain numbers, because the calendar types need not preserve a
  // value outside their range. ok() adds the month lengths and leap years: 2024-2-29 passes,
  // 2023-2-29 does not.
  if (month < 1 || month > 12 || day < 1 || day > 31 || !civil.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(civil).time_since_epoch().count();
}

// "%Y-%m-%d": year of 1 to 4 digits, month and day of 1 or 2, hyphens between.
std::optional<std::int64_t> calendar_date(std::string_view input) {
  std::size_t pos = 0;
  const std::optional<int> year = read_digits(input, pos, 1, 4);
  if (!year || !take(input, pos, '-')) {
    return std::nullopt;
  }
  const std::optional<int> month = read_digits(input, pos, 1, 2);
  if (!month || !take(input, pos, '-')) {
    return std::nullopt;
  }
  const std::optional<int> day = read_digits(input, pos, 1, 2);
  // The day must end the input. A text with a time after the date fails here and is left to the
  // next reader that date() tries.
  if (!day || pos != input.size()) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> days = epoch_day(*year, *month, *day);
  if (!days) {
    return std::nullopt;
  }
  // Midnight UTC at the start of that day: 1970-1-2 gives 86,400.
  return *days * kSecondsPerDay;
}

// An integer timestamp: seconds, or milliseconds above kLargestSecondsTimestamp.
std::optional<std::int64_t> timestamp(std::string_view input) {
  std::string_view digits = input;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // After the one optional sign only digits may follow; a second sign, a point, an exponent or a
  // space ends the attempt.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || negative) {
    return std::nullopt;  // Too large for 64 bits, or negative: below the smallest date.
  }
  if (value < kSmallestTimestamp) {
    return std::nullopt;
  }
  if (value > kLargestSecondsTimestamp) {
    value /= 1000;
  }
  // Tested after the division, so it bounds both units: 253,402,300,799,999 milliseconds still
  // give the last second, and one millisecond more is refused.
  if (value > kLastSecond) {
    return std::nullopt;
  }
  return value;
}

// ---- Cells ----

bool is_sortable(std::uint8_t code) {
  // Tags, lyrics, chords, notes and the id are left out: cell_in() computes them and rules may use
  // them, but they cannot be a sort key. Shuffle is the reverse, a sort key that validate()
  // refuses in a rule.
  switch (code) {
    case field::kTitle:
    case field::kArtist:
    case field::kColor:
    case field::kKey:
    case field::kBpm:
    case field::kDuration:
    case field::kMidiSong:
    case field::kMidiProgram:
    case field::kDateAdded:
    case field::kLastPerformed:
    case field::kTimesPerformed:
    case field::kDocuments:
    case field::kRecordings:
    case field::kPresets:
    case field::kActive:
    case field::kShuffle:
    case field::kDateUpdated:
    case field::kTimeSignature:
    case field::kRating:
      return true;
    default:
      return false;
  }
}

bool is_date_field(std::uint8_t code) {
  return code == field::kDateAdded || code == field::kLastPerformed || code == field::kDateUpdated;
}

bool is_number_field(std::uint8_t code) {
  switch (code) {
    case field::kBpm:
    case field::kDuration:
    case field::kMidiSong:
    case field::kMidiProgram:
    case field::kTimesPerformed:
    case field::kDocuments:
    case field::kRecordings:
    case field::kPresets:
    case field::kRating:
      return true;
    default:
      return false;
  }
}

// Tests a range, so the codes from kEqual to kLess must stay adjacent, with no other kind of
// operator among them.
bool is_comparison(std::uint8_t code) { return code >= op::kEqual && code <= op::kLess; }

Cell number_cell(double number) { return Cell::of_number(number); }

// A missing number becomes an empty cell and not 0: a song without a tempo then fails each rule on
// tempo, kUnequal included, and sorts after the songs that have one.
Cell optional_number(const std::optional<std::uint16_t>& number) {
  return number ? number_cell(*number) : Cell::empty();
}

// A field that is absent, unreadable or not finite ends up the same way, as an empty cell.
Cell finite_source(const Song& song, std::string_view name, std::string_view snake_name) {
  const std::optional<std::string> found = source(song, name, snake_name);
  const std::optional<double> number = found ? read_finite(*found) : std::nullopt;
  return number ? number_cell(*number) : Cell::empty();
}

Cell date_source(const Song& song, std::string_view name, std::string_view snake_name) {
  const std::optional<std::string> found = source(song, name, snake_name);
  const std::optional<std::int64_t> seconds = found ? date(*found) : std::nullopt;
  return seconds ? number_cell(static_cast<double>(*seconds)) : Cell::empty();
}

// Counts the non-empty pieces between commas, so "a,,b" gives 2. An absent field gives 0 and not
// an empty cell, which lets a rule ask for songs that have none.
Cell count_source(const Song& song, std::string_view name) {
  const std::optional<std::string> found = source(song, name, name);
  if (!found) {
    return number_cell(0);
  }
  std::size_t count = 0;
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    count += text::next_piece(*found, ',', pos).empty() ? 0 : 1;
  }
  return number_cell(static_cast<double>(count));
}

// An absent field becomes an empty text here, where the number and date helpers give
// Cell::empty().
Cell text_source(const Song& song, std::string_view name) {
  std::optional<std::string> found = source(song, name, name);
  return Cell::of_text(found ? std::move(*found) : std::string());
}

// How often and when last each song was performed, from the agenda.
struct Performance {
  // An entry is made only when a performance is counted, so a song without an entry was never
  // performed and `latest`, in seconds since 1970, is set in each entry of the map.
  std::size_t count = 0;
  std::int64_t latest = 0;
};
using Performances = std::map<std::string, Performance, std::less<>>;

// When `event` counts as a performance once it has started: it is not cancelled, still in the
// feed and linked to a setlist; nothing for an event that never counts.
std::optional<std::int64_t> performance_start(const agenda::Event& event) {
  // performances() and alike_at() both decide through this function. An extra condition belongs
  // here, or alike_at() would judge other events than the ones counted.
  if (event.cancelled || !event.source_present || !event.set_id) {
    return std::nullopt;
  }
  return date(event.start);
}

Performances performances(std::span<const Setlist> setlists, std::span<const agenda::Event> events,
                          std::int64_t at) {
  // The keys are views of the setlists' own ids, so the map must not outlive them. Smart lists
  // stay out: their songs follow from resolving them, which can itself need these figures.
  std::multimap<std::string_view, const Setlist*> fixed_sets;
  for (const Setlist& setlist : setlists) {
    if (!is_smart(setlist)) {
      fixed_sets.emplace(setlist.id, &setlist);
    }
  }
  Performances result;
  for (const agenda::Event& event : events) {
    const std::optional<std::int64_t> start = performance_start(event);
    // An event that starts exactly at `at` already counts; alike_at() draws its boundary the same
    // way.
    if (!start || *start > at) {
      continue;
    }
    // A song listed twice, or in two setlists of the same id, is still one performance.
    std::set<std::string_view> played;
    // An event linked to a smart list or to an unknown id finds an empty range and adds nothing.
    const auto [first, last] = fixed_sets.equal_range(*event.set_id);
    for (auto it = first; it != last; ++it) {
      played.insert(it->second->songs.begin(), it->second->songs.end());
    }
    for (const std::string_view song_id : played) {
      auto [entry, added] = result.try_emplace(std::string(song_id));
      // The first start is taken as it is, because the default 0 would beat a start before 1970.
      // Events at 100 and then 50 leave `latest` at 100 and `count` at 2.
      entry->second.latest = added ? *start : std::max(entry->second.latest, *start);
      ++entry->second.count;
    }
  }
  return result;
}

// Everything one resolution computes cells from. `performed` is computed only when a rule or
// the sort key needs it.
struct Context {
  // Holds a view and a pointer, so the seed and the map have to outlive every use of the context.
  std::string_view seed;
  const Performances* performed = nullptr;
};

Cell cell_in(const Song& song, std::uint8_t code, const Context& context) {
  switch (code) {
    case field::kTitle:
      return Cell::of_text(song.title);
    case field::kArtist:
      return Cell::of_text(song.artist);
    case field::kColor:
      return text_source(song, "color");
    case field::kTags:
      return text_source(song, "tags");
    case field::kKey:
      return Cell::of_text(song.key);
    case field::kBpm:
      return optional_number(song.bpm);
    case field::kDuration:
      return optional_number(song.duration_seconds);
    case field::kMidiSong:
      return finite_source(song, "midiSong", "midi_song");
    case field::kMidiProgram:
      return finite_source(song, "midiProgram", "midi_program");
    case field::kDateAdded:
      return date_source(song, "dateAdded", "date_added");
    case field::kLastPerformed:
    case field::kTimesPerformed: {
      assert(context.performed != nullptr);
      // A song that was never performed has a count of 0, which rules can compare, but no last
      // date: it fails each rule on that date and comes last when sorted by it.
      const auto found = context.performed->find(song.id);
      if (code == field::kTimesPerformed) {
        return number_cell(
            found == context.performed->end() ? 0 : static_cast<double>(found->second.count));
      }
      return found == context.performed->end()
                 ? Cell::empty()
                 : number_cell(static_cast<double>(found->second.latest));
    }
    case field::kDocuments:
      return count_source(song, "documents");
    case field::kRecordings:
      return count_source(song, "recordings");
    case field::kPresets:
      return number_cell(static_cast<double>(song.presets.size()));
    case field::kActive:
      return number_cell(song.active ? 1 : 0);
    case field::kLyrics:
      return Cell::of_text(song.lyrics);
    case field::kChords:
      return Cell::of_text(song.chords);
    case field::kNotes:
      return Cell::of_text(song.notes);
    case field::kShuffle: {
      // Hashing the seed with the song's id gives a shuffled order that needs no stored state. The
      // same seed repeats the order, another seed changes it, and adding a song does not alter how
      // the others stand to one another.
      std::string keyed(context.seed);
      keyed += ':';
      keyed += song.id;
      return Cell::of_text(morvel_base::sha256::hex(keyed));
    }
    case field::kDateUpdated:
      return date_source(song, "dateUpdated", "date_updated");
    case field::kId:
      return Cell::of_text(song.id);
    case field::kTimeSignature:
      return Cell::of_text(song.time_signature);
    case field::kRating:
      return finite_source(song, "rating", "rating");
    default:
      return Cell::empty();
  }
}

// ---- Rules ----

std::optional<std::strong_ordering> compare_numbers(double a, double b) {
  const std::partial_ordering order = a <=> b;
  if (order == std::partial_ordering::less) {
    return std::strong_ordering::less;
  }
  if (order == std::partial_ordering::greater) {
    return std::strong_ordering::greater;
  }
  if (order == std::partial_ordering::equivalent) {
    return std::strong_ordering::equal;
  }
  return std::nullopt;  // NaN.
}

// Byte order of UTF-8 texts; a prefix is less than the longer text.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int order = a.compare(b);
  return order < 0 ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::optional<std::strong_ordering> compare_with_value(const Rule& rule, const Cell& cell,
                                                       std::string_view lower_text,
                                                       std::string_view lower_value) {
  // Dates go first because their cells are numbers too, while the rule's value has to be read by
  // date(). The value 2024-05-01 becomes 1,714,521,600, so a song dated 20:00 that day, at
  // 1,714,593,600, is greater and not equal.
  if (is_date_field(rule.field)) {
    const std::optional<std::int64_t> value = date(rule.value);
    if (cell.number() == nullptr || !value) {
      return std::nullopt;
    }
    return compare_numbers(*cell.number(), static_cast<double>(*value));
  }
  if (const double* number = cell.number()) {
    const std::optional<double> value = read_float(rule.value);
    // With a number in the cell and a value that is no number there is no order at all; the two
    // are not compared as texts instead.
    if (!value) {
      return std::nullopt;
    }
    return compare_numbers(*number, *value);
  }
  return compare_bytes(lower_text, lower_value);
}

// An entry has to equal the whole cell: "rock; pop" holds "pop" but not "pop rock". Entries are
// trimmed and empty ones skipped, so an empty list holds nothing and kNoneOf then passes for each
// cell that is present.
bool in_list(std::string_view lower_text, std::string_view lower_value) {
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    const std::string_view entry = text::trim(text::next_piece(lower_value, ';', pos));
    if (!entry.empty() && entry == lower_text) {
      return true;
    }
  }
  return false;
}

// Whether `song` passes `rule`, whose value lower-cased is `lower_value`.
bool holds(const Rule& rule, std::string_view lower_value, const Song& song,
           const Context& context) {
  const Cell value_cell = cell_in(song, rule.field, context);
  // An empty cell fails whatever the operator, the negative ones included: a song without a rating
  // does not pass "unequal to 3".
  if (value_cell.is_empty()) {
    return false;
  }
  // Numbers take part in the text operators through their decimal form, so kContains with 12
  // passes for a tempo of 120.
  const std::string lower_text = value_cell.text();
  switch (rule.operator_) {
    case op::kContains:
      // An empty value is found in any text, so kContains with it passes for each present cell and
      // kNotContains for none.
      return lower_text.find(lower_value) != std::string::npos;
    case op::kNotContains:
      return lower_text.find(lower_value) == std::string::npos;
    case op::kOneOf:
      return in_list(lower_text, lower_value);
    case op::kNoneOf:
      return !in_list(lower_text, lower_value);
    case op::kEqual:
    case op::kUnequal:
    case op::kGreater:
    case op::kLess: {
      const std::optional<std::strong_ordering> order =
          compare_with_value(rule, value_cell, lower_text, lower_value);
      // Without an order all four comparisons fail, so kUnequal is not simply the opposite of
      // kEqual.
      if (!order) {
        return false;
      }
      switch (rule.operator_) {
        case op::kEqual:
          return *order == 0;
        case op::kUnequal:
          return *order != 0;
        case op::kGreater:
          return *order > 0;
        default:
          return *order < 0;
      }
    }
    default:
      return false;
  }
}

// Whether `song` passes the rules of `spec`, whose values lower-cased are `lower_values`
// (one per rule, lower-cased once for all songs).
bool matches(const Spec& spec, const std::vector<std::string>& lower_values, const Song& song,
             const Context& context) {
  // Needed for logic 2, where the loop would run over no rules and answer false. A list without
  // rules takes every song under either logic.
  if (spec.rules.empty()) {
    return true;
  }
  // Logic 1 asks for all rules, logic 2 for at least one. The loop stops at the first rule that
  // settles the answer, a failing one under 1 or a passing one under 2; if none does, the answer
  // is `all` itself.
  const bool all = spec.logic == 1;
  for (std::size_t i = 0; i < spec.rules.size(); ++i) {
    if (holds(spec.rules[i], lower_values[i], song, context) != all) {
      return !all;
    }
  }
  return all;
}

// Has to name each field whose cell reads the performances. resolve() passes an empty map when
// this says no, so a forgotten field would make every song look never performed.
bool needs_performances(const Spec& spec) {
  const auto performed = [](std::uint8_t code) {
    return code == field::kLastPerformed || code == field::kTimesPerformed;
  };
  return performed(spec.sort_field) ||
         std::any_of(spec.rules.begin(), spec.rules.end(),
                     [&](const Rule& rule) { return performed(rule.field); });
}

// ---- Sorting ----

// A match with what its place in the order depends on, computed once.
struct SortEntry {
  // Points into the caller's songs, which must stay in place until the ids have been copied out.
  const Song* song = nullptr;
  Cell key = Cell::empty();
  std::string key_text;  // key.text()
  std::string lower_title;
};

// Steps 2 to 4 of the order: empty keys last in both directions, numbers by value, anything
// else by text form; the direction reverses only a comparison of two present keys.
std::strong_ordering compare_keys(const SortEntry& a, const SortEntry& b, bool descending) {
  if (a.key.is_empty() || b.key.is_empty()) {
    if (a.key.is_empty() && b.key.is_empty()) {
      return std::strong_ordering::equal;
    }
    return a.key.is_empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::strong_ordering order = std::strong_ordering::equal;
  if (a.key.number() != nullptr && b.key.number() != nullptr) {
    // Cells hold finite numbers, which always have an order; the fallback only unwraps the
    // optional.
    order = compare_numbers(*a.key.number(), *b.key.number()).value_or(std::strong_ordering::equal);
  } else {
    order = compare_bytes(a.key_text, b.key_text);
  }
  // Comparing 0 with an ordering turns it round: less becomes greater and equal stays equal.
  return descending ? 0 <=> order : order;
}

// The direction reaches only the keys; ties go by title and then by id, both ascending. Sorted by
// descending tempo, 90 "C", 120 "B" and 120 "A" come out as A, B, C.
bool sorts_before(const SortEntry& a, const SortEntry& b, bool descending) {
  const std::strong_ordering keys = compare_keys(a, b, descending);
  if (keys != 0) {
    return keys < 0;
  }
  const std::strong_ordering titles = compare_bytes(a.lower_title, b.lower_title);
  if (titles != 0) {
    return titles < 0;
  }
  return a.song->id < b.song->id;
}

// ---- BandHelper ----

// A code: ASCII digits after an optional "+", 0 to 255. An empty text is code 0 where the
// caller allows it.
Result<std::uint8_t> bandhelper_code(std::string_view input) {
  std::string_view digits = input;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone plus sign is refused, although a wholly empty text passes through the loop below and
    // gives 0.
    if (digits.empty()) {
      return Error(kInvalidCode);
    }
  }
  if (!std::all_of(digits.begin(), digits.end(), is_digit)) {
    return Error(kInvalidCode);
  }
  unsigned value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested at each digit, so the value never goes beyond 2,559 and cannot overflow however long
    // the text is. Leading zeros are accepted: 0007 gives 7.
    if (value > 255) {
      return Error(kInvalidCode);
    }
  }
  return static_cast<std::uint8_t>(value);
}

// The first column of `names` that the row holds.
const std::string* column(const BandhelperRow& row, std::initializer_list<std::string_view> names) {
  // Presence decides and not content: an empty column under the first name keeps the second from
  // being looked at. The pointer refers into the row.
  for (const std::string_view name : names) {
    const auto found = row.find(name);
    if (found != row.end()) {
      return &found->second;
    }
  }
  return nullptr;
}

Result<Rule> bandhelper_rule(std::string_view piece) {
  // A piece is field, operator and value between two bars. A value with a bar of its own makes a
  // fourth part and is refused.
  const std::vector<std::string_view> parts = text::split(piece, '|');
  if (parts.size() != 3) {
    return Error(kUnknownFilterLayout);
  }
  Rule rule;
  rule.field = TRY(bandhelper_code(parts[0]));
  rule.operator_ = TRY(bandhelper_code(parts[1]));
  // These operators and the performance count below work in a Spec, but an import that uses them
  // is refused with a sentence of its own instead of being translated.
  if (rule.operator_ == op::kOneOf || rule.operator_ == op::kNoneOf) {
    return Error(kIncludedInUnconfirmed);
  }
  if (rule.field == field::kTimesPerformed) {
    return Error(kFrequencyUnconfirmed);
  }
  rule.value = std::string(parts[2]);
  return rule;
}

}  // namespace

// ---- Records ----

bj::value Rule::to_json() const {
  bj::object object;
  object["field"] = field;
  object["operator"] = operator_;
  object["value"] = value;
  return object;
}

Result<Rule> Rule::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kRuleNames, {record::UnknownKeys::Refuse, record::ArrayLength::Exact}));
  Rule rule;
  rule.field = TRY(fields.integer<std::uint8_t>(kRuleField));
  rule.operator_ = TRY(fields.integer<std::uint8_t>(kRuleOperator));
  rule.value = TRY(fields.text(kRuleValue));
  return rule;
}

bj::value Spec::to_json() const {
  bj::array rule_values;
  rule_values.reserve(rules.size());
  for (const Rule& rule : rules) {
    rule_values.push_back(rule.to_json());
  }
  bj::object object;
  object["version"] = version;
  object["logic"] = logic;
  object["rules"] = std::move(rule_values);
  object["sort_field"] = sort_field;
  object["descending"] = descending;
  object["seed"] = seed;
  return object;
}

std::string Spec::to_text() const { return json::record_text(to_json()); }

Result<Spec> Spec::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kSpecNames, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Spec spec;
  spec.version = TRY(fields.integer_or<std::uint8_t>(kSpecVersion, spec.version));
  spec.logic = TRY(fields.integer_or<std::uint8_t>(kSpecLogic, spec.logic));
  // A missing list leaves the rules empty, while one that is present has to be an array or the
  // whole specification is refused. The first unreadable rule ends the reading.
  if (fields.find(kSpecRules) != nullptr) {
    const bj::array* rules = TRY(fields.array(kSpecRules));
    spec.rules.reserve(rules->size());
    for (const bj::value& rule : *rules) {
      Rule read = TRY(Rule::from_json(rule));
      spec.rules.push_back(std::move(read));
    }
  }
  spec.sort_field = TRY(fields.integer_or<std::uint8_t>(kSpecSortField, spec.sort_field));
  spec.descending = TRY(fields.boolean_or(kSpecDescending, false));
  spec.seed = TRY(fields.text_or(kSpecSeed, ""));
  return spec;
}

Result<Spec> Spec::from_text(std::string_view input) {
  // The size limit applies to the text before anything is built from it. The result is read but
  // not validated; spec() and validate_metadata() do that next.
  const bj::value parsed = TRY(json::parse(input, kMaxSpecText));
  return from_json(parsed);
}

Result<void> Spec::validate() const {
  // The general settings come before the rules, so a fault there is answered first. matches()
  // relies on logic being 1 or 2, since it treats anything other than 1 as "at least one".
  if (version != 1 || (logic != 1 && logic != 2) || rules.size() > kMaxRules ||
      !is_sortable(sort_field) || !valid_text(seed, 0, kMaxSeed)) {
    return Error(kInvalidSettings);
  }
  for (const Rule& rule : rules) {
    // Tested by range, so kTitle and kRating must remain the lowest and highest field codes, and
    // kContains and kNoneOf the same for the operators.
    if (rule.field < field::kTitle || rule.field > field::kRating ||
        rule.field == field::kShuffle || rule.operator_ < op::kContains ||
        rule.operator_ > op::kNoneOf || !valid_text(rule.value, 0, kMaxRuleValue)) {
      return Error(kInvalidRule);
    }
    // A date field needs a readable date under every operator. A number field needs a number only
    // for a comparison, so kContains with a text is allowed on it.
    if (is_date_field(rule.field) && !date(rule.value)) {
      return Error(kInvalidDateRule);
    }
    if (is_number_field(rule.field) && is_comparison(rule.operator_) && !read_finite(rule.value)) {
      return Error(kInvalidNumberRule);
    }
  }
  return {};
}

Cell Cell::of_number(double number) {
  // Callers pass counts, dates, 16-bit values or numbers from read_finite(), all finite. A NaN
  // would have no place in the sort order.
  assert(std::isfinite(number));
  return Cell(number);
}

// Texts come back lower-cased, which makes rules and text sort keys ignore case. Numbers never
// show an exponent: 120 gives "120" and 0.5 gives "0.5". An empty cell gives an empty text.
std::string Cell::text() const {
  if (const std::string* raw = raw_text()) {
    return text::to_lower(*raw);
  }
  if (const double* value = number()) {
    // Fixed notation with the shortest round-trip digits: 1e21 and 5e-324 need ~330 chars.
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::fixed);
    assert(error == std::errc());
    return std::string(buffer, end);
  }
  return std::string();
}

// ---- Setlists ----

Result<void> validate_metadata(const Setlist& setlist) {
  // Without source fields neither marker of a smart list can be present, so there is nothing to
  // check.
  if (setlist.source_fields.empty()) {
    return {};
  }
  if (const auto found = setlist.source_fields.find(kSpecKey);
      found != setlist.source_fields.end()) {
    Result<Spec> read = Spec::from_text(found->second);
    // Text that cannot be read gets one general sentence; a specification that reads but breaks a
    // rule gets the sentence of validate().
    if (!read.has_value()) {
      return Error(kUnreadableMetadata);
    }
    TRY(read->validate());
  }
  // Breaks and linked or played marks refer to places in a fixed order of songs, and a smart
  // list's order can change each time it is resolved.
  if (is_smart(setlist) && (!setlist.breaks.empty() || !setlist.timing.linked.empty() ||
                            !setlist.timing.completed.empty())) {
    return Error(kSmartListFixed);
  }
  return {};
}

// A list whose import failed counts as smart too. Its songs then stay out of the performance
// figures, and spec() answers with the stored import error.
bool is_smart(const Setlist& setlist) {
  return setlist.source_fields.contains(kSpecKey) ||
         setlist.source_fields.contains(kImportErrorKey);
}

Result<std::optional<Spec>> spec(const Setlist& setlist) {
  // The import error is looked at first and wins over a specification stored beside it. A fixed
  // list is no failure: it gives a success that holds an empty optional.
  if (const auto error = setlist.source_fields.find(kImportErrorKey);
      error != setlist.source_fields.end()) {
    return Error(error->second);
  }
  const auto stored = setlist.source_fields.find(kSpecKey);
  if (stored == setlist.source_fields.end()) {
    return std::optional<Spec>();
  }
  Result<Spec> read = Spec::from_text(stored->second);
  if (!read.has_value()) {
    return Error(kDamagedSpec);
  }
  TRY(read->validate());
  return std::optional<Spec>(std::move(read).value());
}

std::int64_t now() {
  const auto since_epoch = morvel_base::clock::wall_now().time_since_epoch();
  // Rounded down to whole seconds, the unit of date(). A clock set before 1970 gives 0.
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::optional<std::int64_t> date(std::string_view input) {
  // Tried from the strictest form to the loosest; the first reader that accepts the text decides.
  // Song dates, event starts and rule values all pass through here, which puts them on one scale
  // for comparing.
  if (std::optional<std::int64_t> seconds = calendar_date(input)) {
    return seconds;
  }
  if (const std::optional<agenda::Instant> instant = agenda::read_date_time(input)) {
    return instant->seconds;  // The fraction of a second is dropped.
  }
  return timestamp(input);
}

std::optional<std::string> source(const Song& song, std::string_view name,
                                  std::string_view snake_name) {
  std::string prefixed = "morvel.";
  prefixed += snake_name;
  // For midiSong the keys are tried as morvel.midi_song, midi_song and midiSong. The first one
  // present is the answer, even with an empty value.
  for (const std::string_view key : {std::string_view(prefixed), snake_name, name}) {
    const auto found = song.source_fields.find(key);
    if (found != song.source_fields.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

Cell cell(const Song& song, std::uint8_t code, std::span<const Setlist> setlists,
          std::span<const agenda::Event> events, std::int64_t at, std::string_view seed) {
  Performances performed;
  // Walks the whole agenda for a single cell. For many songs resolve() is the cheaper way, since
  // it does this once.
  if (code == field::kLastPerformed || code == field::kTimesPerformed) {
    performed = performances(setlists, events, at);
  }
  return cell_in(song, code, Context{seed, &performed});
}

Result<std::vector<std::string>> resolve(const Spec& spec, std::span<const Song> songs,
                                         std::span<const Setlist> setlists,
                                         std::span<const agenda::Event> events, std::int64_t at) {
  // Must come first: the code below relies on a known logic, a sortable key and rule values that
  // read as dates or numbers where that is needed.
  TRY(spec.validate());
  Performances performed;
  if (needs_performances(spec)) {
    performed = performances(setlists, events, at);
  }
  const Context context{spec.seed, &performed};
  std::vector<std::string> lower_values;
  lower_values.reserve(spec.rules.size());
  for (const Rule& rule : spec.rules) {
    // Kept in step with the rules by index, as matches() reads both lists with one counter.
    lower_values.push_back(text::to_lower(rule.value));
  }
  std::vector<const Song*> matched;
  for (const Song& song : songs) {
    if (!matches(spec, lower_values, song, context)) {
      continue;
    }
    // Tested before adding, so exactly kMaxMatches songs pass and the next match refuses the whole
    // list instead of cutting it short.
    if (matched.size() == kMaxMatches) {
      return Error(kTooManyMatches);
    }
    matched.push_back(&song);
  }
  std::vector<SortEntry> entries;
  entries.reserve(matched.size());
  for (const Song* song : matched) {
    Cell key = cell_in(*song, spec.sort_field, context);
    // Taken before `key` is moved into the entry. Computing both here, once per match, spares the
    // comparison from hashing or formatting again for each pair.
    std::string key_text = key.text();
    entries.push_back(
        SortEntry{song, std::move(key), std::move(key_text), text::to_lower(song->title)});
  }
  // Songs that tie on key, title and id, which takes a repeated id, keep the order in which they
  // were given.
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    return sorts_before(a, b, spec.descending);
  });
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const SortEntry& entry : entries) {
    ids.push_back(entry.song->id);
  }
  return ids;
}

bool alike_at(std::span<const Setlist> setlists, std::span<const agenda::Event> events,
              std::int64_t a, std::int64_t b) {
  if (a == b) {
    return true;
  }
  // Lists with an unreadable or invalid specification can be passed over: they fail in the same
  // way at both instants. When no list reads performances, the agenda does not matter.
  const bool reads_time = std::any_of(setlists.begin(), setlists.end(), [](const Setlist& set) {
    const Result<std::optional<Spec>> stored = spec(set);
    return stored.has_value() && stored->has_value() && needs_performances(**stored);
  });
  if (!reads_time) {
    return true;
  }
  const std::int64_t earlier = std::min(a, b);
  const std::int64_t later = std::max(a, b);
  // Looks for an event that counts at the later instant but not at the earlier. Between 100 and
  // 200, a start at 100 counts at both and one at 201 at neither, while 101 to 200 makes the
  // answer false. False means the results may differ, not that they do.
  return std::none_of(events.begin(), events.end(), [&](const agenda::Event& event) {
    const std::optional<std::int64_t> start = performance_start(event);
    return start.has_value() && *start > earlier && *start <= later;
  });
}

Result<Setlist> project(const Setlist& setlist, std::span<const Song> songs,
                        std::span<const Setlist> setlists, std::span<const agenda::Event> events,
                        std::int64_t at) {
  const std::optional<Spec> stored = TRY(spec(setlist));
  // A fixed list comes back as a plain copy. For a smart one only the songs of the copy are
  // replaced, and `setlists` serves just for the performance figures.
  if (!stored) {
    return setlist;
  }
  Setlist projected = setlist;
  projected.songs = TRY(resolve(*stored, songs, setlists, events, at));
  return projected;
}

Setlist listed(const Setlist& setlist, Result<Setlist> projected) {
  if (projected.has_value()) {
    return std::move(projected).value();
  }
  // When resolving failed, the list keeps its name and other fields but shows no songs, so ids
  // stored in it are not taken for a result.
  Setlist unresolved = setlist;
  unresolved.songs.clear();
  return unresolved;
}

bj::value state_entry(const Setlist& setlist, const Result<Setlist>& projected) {
  // Read apart from the projection, so a valid specification is still reported when resolving it
  // failed, for example on too many matches. A fixed list has null here.
  const Result<std::optional<Spec>> stored = spec(setlist);
  bj::object entry;
  entry["count"] = projected.has_value() ? projected->songs.size() : 0;
  entry["error"] = projected.has_value() ? bj::value(nullptr) : bj::value(projected.error());
  entry["id"] = setlist.id;
  entry["spec"] =
      stored.has_value() && stored->has_value() ? (*stored)->to_json() : bj::value(nullptr);
  return entry;
}

// ---- The controller's records ----

namespace smart_api {

Result<Save> Save::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kSaveNames, {record::UnknownKeys::Refuse, record::ArrayLength::Exact}));
  Save save;
  save.id = TRY(fields.text(kSaveId));
  save.name = TRY(fields.text(kSaveName));
  // All four keys of the record are required, but the specification inside may still leave out its
  // own and take the defaults. Its values are not validated here.
  const bj::value* spec = TRY(fields.value(kSaveSpec));
  save.spec = TRY(Spec::from_json(*spec));
  save.heads = TRY(body::heads(fields, kSaveHeads));
  return save;
}

Result<Save> Save::from_text(std::string_view input, std::size_t max_bytes) {
  const bj::value parsed = TRY(json::parse(input, max_bytes));
  return from_json(parsed);
}

}  // namespace smart_api

Result<Spec> from_bandhelper(const BandhelperRow& row) {
  Spec spec;
  // An absent or empty column keeps the default of Spec; the sort field and direction below follow
  // the same rule.
  if (const std::string* logic = column(row, {"logic"}); logic && !logic->empty()) {
    spec.logic = TRY(bandhelper_code(*logic));
  }
  if (const std::string* sort = column(row, {"sort_field", "sortField"}); sort && !sort->empty()) {
    spec.sort_field = TRY(bandhelper_code(*sort));
  }
  if (const std::string* direction = column(row, {"sort_direction", "sortDirection"});
      direction && !direction->empty()) {
    // Code 1 is ascending and 2 descending; any other is refused instead of falling back to
    // ascending.
    const std::uint8_t code = TRY(bandhelper_code(*direction));
    if (code != 1 && code != 2) {
      return Error(kUnknownDirection);
    }
    spec.descending = code == 2;
  }
  if (const std::string* filters = column(row, {"filters"})) {
    // Commas separate the rules, so a comma inside a value splits it as well. Empty pieces, such
    // as the one after a trailing comma, add no rule.
    for (const std::string_view piece : text::split(*filters, ',')) {
      if (!piece.empty()) {
        Rule read = TRY(bandhelper_rule(piece));
        spec.rules.push_back(std::move(read));
      }
    }
  }
  // Up to here the codes are only known to lie in 0 to 255. This decides whether they name an
  // existing field, operator and logic, and whether dates and numbers can be read.
  TRY(spec.validate());
  return spec;
}

}  // namespace morvel_show_core::smartlists
