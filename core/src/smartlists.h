// Smart lists: setlists whose songs are computed from filter rules over the library and a
// sort key, instead of picked by hand. Owns the `Spec` record and its JSON form, the per-song
// cells that rules test and sorting uses, validation, resolution and projection, and the
// records the controller builds around them (the "smart/save" body, the state entries, the
// conversion of a BandHelper filter). Pure code: reads only the records it is given and the
// wall clock; owns no thread, lock or file. Callers hold the controller's mutex.
//
//   const std::int64_t at = smartlists::now();  // Once per action.
//   const Setlist shown = TRY(smartlists::project(set, songs, sets, events, at));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/agenda.h"
#include "core/src/records.h"

namespace morvel_show_core::smartlists {

using morvel_base::Result;

// The source field holding a setlist's spec as compact JSON text.
inline constexpr std::string_view kSpecKey = "morvel.smartlist.v1";
// The source field holding why an imported smart list was not converted.
inline constexpr std::string_view kImportErrorKey = "morvel.smartlist.import_error";

inline constexpr std::size_t kMaxRules = 16;
inline constexpr std::size_t kMaxSeed = 80;          // Characters.
inline constexpr std::size_t kMaxRuleValue = 500;    // Characters.
inline constexpr std::size_t kMaxMatches = 300;      // Songs one resolution may give.
inline constexpr std::size_t kMaxSpecText = 65'536;  // Bytes of a spec text read.

inline constexpr std::string_view kInvalidSettings = "Ongeldige slimme-lijstinstellingen";
inline constexpr std::string_view kInvalidRule = "Ongeldig filter in slimme lijst";
inline constexpr std::string_view kInvalidDateRule =
    "Gebruik voor een datumfilter JJJJ-MM-DD of een bevestigde tijdstempel";
inline constexpr std::string_view kInvalidNumberRule = "Dit filter verwacht een geldig getal";
inline constexpr std::string_view kUnreadableMetadata = "Ongeldige slimme-lijstfilters";
inline constexpr std::string_view kSmartListFixed =
    "Een slimme lijst heeft filters; maak een vaste kopie voor pauzes en volgordewijzigingen";
inline constexpr std::string_view kDamagedSpec = "Slimme-lijstfilters zijn beschadigd";
inline constexpr std::string_view kTooManyMatches =
    "Meer dan 300 nummers gevonden. Verfijn de filters of gebruik Alle nummers.";

// Field codes: which value of a song a rule tests or the list is sorted by. The numbers are
// those of BandHelper's smart-list filters and must not change. Every list of song fields is
// named in core/README.md ("Adding a song field").
namespace field {
inline constexpr std::uint8_t kTitle = 1;
inline constexpr std::uint8_t kArtist = 2;
inline constexpr std::uint8_t kColor = 3;  // Source field "color".
inline constexpr std::uint8_t kTags = 4;   // Source field "tags".
inline constexpr std::uint8_t kKey = 5;
inline constexpr std::uint8_t kBpm = 6;
inline constexpr std::uint8_t kDuration = 7;
inline constexpr std::uint8_t kMidiSong = 8;        // Source field "midi_song" / "midiSong".
inline constexpr std::uint8_t kMidiProgram = 9;     // "midi_program" / "midiProgram".
inline constexpr std::uint8_t kDateAdded = 10;      // "date_added" / "dateAdded".
inline constexpr std::uint8_t kLastPerformed = 11;  // Latest performance in the agenda.
inline constexpr std::uint8_t kTimesPerformed = 12;
inline constexpr std::uint8_t kDocuments = 13;   // Entries of source field "documents".
inline constexpr std::uint8_t kRecordings = 14;  // Entries of source field "recordings".
inline constexpr std::uint8_t kPresets = 15;
inline constexpr std::uint8_t kActive = 16;
inline constexpr std::uint8_t kLyrics = 17;
inline constexpr std::uint8_t kChords = 18;
inline constexpr std::uint8_t kNotes = 19;
inline constexpr std::uint8_t kShuffle = 20;      // Sort only: SHA-256 of seed ":" song id.
inline constexpr std::uint8_t kDateUpdated = 21;  // "date_updated" / "dateUpdated".
inline constexpr std::uint8_t kId = 22;
inline constexpr std::uint8_t kTimeSignature = 23;
inline constexpr std::uint8_t kRating = 24;  // Source field "rating".
}  // namespace field

// Operator codes, as BandHelper numbers them.
namespace op {
inline constexpr std::uint8_t kContains = 1;
inline constexpr std::uint8_t kNotContains = 2;
inline constexpr std::uint8_t kEqual = 3;
inline constexpr std::uint8_t kUnequal = 4;
inline constexpr std::uint8_t kGreater = 5;
inline constexpr std::uint8_t kLess = 6;
inline constexpr std::uint8_t kOneOf = 7;  // The value is a list separated by ";".
inline constexpr std::uint8_t kNoneOf = 8;
}  // namespace op

// Reading (Rule and Spec, from a JSON value or text): an object with the record's keys, or
// an array of the values in declaration order. A key outside the record, a code that is not
// a whole number from 0 to 255 (1.0 included), or a value of another JSON type is refused
// with the reader's neutral description; callers answer their own sentence. Reading never
// checks limits: that is Spec::validate.
struct Rule {
  std::uint8_t field = 0;
  std::uint8_t operator_ = 0;  // The "operator" key.
  std::string value;

  // {"field", "operator", "value"} in that order.
  boost::json::value to_json() const;
  // All three keys required; the array form has exactly three elements.
  static Result<Rule> from_json(const boost::json::value& json);

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Spec {
  std::uint8_t version = 1;
  std::uint8_t logic = 1;  // 1: a song passes every rule; 2: at least one.
  std::vector<Rule> rules;
  std::uint8_t sort_field = field::kTitle;
  bool descending = false;  // Reverses the sort key, never the tie-breaks.
  std::string seed;         // Of the shuffle key.

  // The first failure of, in order: kInvalidSettings (version 1, logic 1 or 2, at most
  // kMaxRules rules, a sortable field, seed at most kMaxSeed characters without control
  // characters); then per rule kInvalidRule (field 1 to 24 but not 20, operator 1 to 8,
  // value at most kMaxRuleValue characters without control characters), kInvalidDateRule
  // (a date field whose value is no date) and kInvalidNumberRule (a numeric comparison
  // whose value is no finite number).
  Result<void> validate() const;

  // The six keys in declaration order.
  boost::json::value to_json() const;
  // Compact JSON text with the keys in declaration order: the form stored under kSpecKey.
  std::string to_text() const;
  // Every key is optional and takes the default above; null counts as a wrong type. The
  // array form may hold fewer than six elements (the rest take their defaults).
  static Result<Spec> from_json(const boost::json::value& json);
  // The strict JSON reader (duplicate keys refused) over at most kMaxSpecText bytes, then
  // from_json.
  static Result<Spec> from_text(std::string_view text);

  friend bool operator==(const Spec&, const Spec&) = default;
};

// The value of one field of one song: a text, a finite number, or empty.
class Cell {
 public:
  static Cell empty() { return Cell(std::monostate()); }
  static Cell of_text(std::string text) { return Cell(std::move(text)); }
  // Precondition: `number` is finite.
  static Cell of_number(double number);

  bool is_empty() const { return std::holds_alternative<std::monostate>(value_); }
  // The number, or nullptr for a text or empty cell.
  const double* number() const { return std::get_if<double>(&value_); }
  // The text as given (not lower-cased), or nullptr for a number or empty cell.
  const std::string* raw_text() const { return std::get_if<std::string>(&value_); }

  // The text form rules compare: a text lower-cased (full Unicode lower-casing); a number
  // in its shortest round-trip decimal form without exponent ("120", "1.5"); empty: "".
  std::string text() const;

  friend bool operator==(const Cell&, const Cell&) = default;

 private:
  explicit Cell(std::variant<std::monostate, std::string, double> value)
      : value_(std::move(value)) {}

  std::variant<std::monostate, std::string, double> value_;
};

// Success, or the first sentence of: a spec under kSpecKey that does not read
// (kUnreadableMetadata) or does not validate (Spec::validate's sentence); a smart setlist
// (spec or import error) with a break or a linked or completed position (kSmartListFixed).
// A setlist without source fields passes; its songs are not restricted. validate_set runs
// this first.
Result<void> validate_metadata(const Setlist& setlist);

// Whether the setlist's source fields hold kSpecKey or kImportErrorKey.
bool is_smart(const Setlist& setlist);

// Nothing for a setlist that is not smart; else its valid spec, or the import error's text
// (which wins over a spec), kDamagedSpec for a spec that does not read, or Spec::validate's
// sentence.
Result<std::optional<Spec>> spec(const Setlist& setlist);

// The wall clock in whole seconds since 1970-01-01T00:00:00Z; 0 before that instant.
std::int64_t now();

// Seconds since 1970-01-01T00:00:00Z of, in this order: a calendar date "2024-03-09"
// (midnight UTC; year of 1 to 4 digits, month and day of 1 or 2); an RFC 3339 date-time
// with offset as agenda::read_date_time reads it (the fraction of a second dropped); an
// integer (optional sign, ASCII digits), below 100,000,000 no date, above 100,000,000,000
// milliseconds (divided by 1000, truncating). Nothing for anything else and for an instant
// after 9999-12-31T23:59:59Z.
std::optional<std::int64_t> date(std::string_view text);

// The first of the song's source fields "morvel." + `snake_name`, `snake_name`, `name`.
std::optional<std::string> source(const Song& song, std::string_view name,
                                  std::string_view snake_name);

// The cell of `field` for `song`. Performances (fields 11 and 12) count the agenda `events`
// that are not cancelled, still in the feed, started at or before `now` and linked to a fixed
// (not smart) setlist of `setlists` that lists the song. An unknown field gives an empty
// cell.
Cell cell(const Song& song, std::uint8_t field, std::span<const Setlist> setlists,
          std::span<const agenda::Event> events, std::int64_t now, std::string_view seed);

// The ids of the songs that match `spec`, in its order: Spec::validate's sentence first;
// every song is a candidate (inactive ones too); more than kMaxMatches matches give
// kTooManyMatches. Empty cells sort last in both directions; ties go by lower-cased title,
// then id, ascending. The order does not depend on the order of `songs`.
Result<std::vector<std::string>> resolve(const Spec& spec, std::span<const Song> songs,
                                         std::span<const Setlist> setlists,
                                         std::span<const agenda::Event> events, std::int64_t now);

// Whether every smart list of `setlists` resolves alike at the instants `a` and `b` (in
// either order): time enters a resolution only through the performances it counts (fields
// 11 and 12), and those differ only when an agenda event that counts starts after the
// earlier instant and at or before the later one. Smart lists that fail to resolve fail
// alike at any instant.
bool alike_at(std::span<const Setlist> setlists, std::span<const agenda::Event> events,
              std::int64_t a, std::int64_t b);

// A copy of `setlist`, with its songs replaced by the resolution when it is smart; every
// other field stays as stored. Fails with spec()'s or resolve()'s sentence.
Result<Setlist> project(const Setlist& setlist, std::span<const Song> songs,
                        std::span<const Setlist> setlists, std::span<const agenda::Event> events,
                        std::int64_t now);

// `setlist` as the controller's set list shows it, given what project() answered for it: the
// projection, or, when that failed, the setlist without songs (its sentence shows in the
// state's "smart_lists" entry), every other field as stored.
Setlist listed(const Setlist& setlist, Result<Setlist> projected);

// The state snapshot's "smart_lists" entry of the smart setlist `setlist`, given its
// projection `projected` (what project() answered for it): an object {"count", "error",
// "id", "spec"}: the projection's song count (0 on failure), its sentence or null, the id,
// and the `Spec` as an object or null (import error, unreadable or invalid).
boost::json::value state_entry(const Setlist& setlist, const Result<Setlist>& projected);

namespace smart_api {

// The body of "smart/save". Reading: an object with exactly these four keys (any other key
// refused, all required) or an array of the four values in this order. Failures are the
// reader's neutral description.
struct Save {
  std::string id;               // The setlist to write.
  std::string name;             // Its name.
  Spec spec;                    // Read by Spec::from_json.
  std::set<std::string> heads;  // Revision ids of the setlist item the page last read.

  static Result<Save> from_json(const boost::json::value& json);
  // Reads the text with the strict JSON reader (at most `max_bytes`), then from_json.
  static Result<Save> from_text(std::string_view text, std::size_t max_bytes);
};

}  // namespace smart_api

// One row of a BandHelper export's "smart_list" table: column name to cell text.
using BandhelperRow = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kInvalidCode = "Ongeldige slimme-lijstcode";
inline constexpr std::string_view kUnknownDirection = "Onbekende sorteerrichting";
inline constexpr std::string_view kUnknownFilterLayout = "Onbekende slimme-lijstfilterindeling";
inline constexpr std::string_view kIncludedInUnconfirmed =
    "Bronnotatie voor Included In is nog niet bevestigd; stel het filter opnieuw in";
inline constexpr std::string_view kFrequencyUnconfirmed =
    "Frequency Performed uit BandHelper is nog niet bevestigd; kies bewust onze agendadefinitie";

// The spec of a BandHelper smart list, from its columns "logic", "sort_field" (or
// "sortField"), "sort_direction" (or "sortDirection") and "filters" ("field|operator|value"
// pieces separated by ","). Codes are copied unchanged. Fails, checking in that order, with
// kInvalidCode (not ASCII digits after an optional "+", or above 255), kUnknownDirection,
// kUnknownFilterLayout, kIncludedInUnconfirmed (operator 7 or 8), kFrequencyUnconfirmed
// (field 12), then Spec::validate's sentence.
Result<Spec> from_bandhelper(const BandhelperRow& row);

}  // namespace morvel_show_core::smartlists
