// The member profile journal: one entry per band member and namespace, holding the member's
// last confirmed profile and the pending changes (patches) made against it, the rules that
// every entry, patch and profile document must keep, the merge of two copies of one entry,
// and the file "peer-member-profiles.json". Owns no lock: the peer service holds its state
// mutex around every call on a Store.
//
//   Store journal = TRY(Store::load(folder / "peer-member-profiles.json"));
//   const bool changed = TRY(journal.merge(std::move(entry)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_peer::member_profiles {

using morvel_base::Result;

inline constexpr std::string_view kProtocol = "morvel-member-profile-lan-1";
inline constexpr std::string_view kFileName = "peer-member-profiles.json";
inline constexpr std::size_t kMaxEntries = 32;
// The largest journal file that loads, as compact JSON.
inline constexpr std::size_t kMaxJournalBytes = 2'097'152;
// The largest journal a merge may grow to: its peer frame, one byte longer than the file
// record, must still fit kMaxJournalBytes, or the journal could never be exchanged again.
inline constexpr std::size_t kMaxGrownJournalBytes = kMaxJournalBytes - 1;
inline constexpr std::size_t kMaxEntryBytes = 262'144;
inline constexpr std::size_t kMaxPatches = 1000;
inline constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991;  // 2^53 - 1

struct Confirmed {
  std::uint64_t revision = 0;
  boost::json::value data;  // A profile document.
};

struct Patch {
  std::string id;
  std::uint64_t at = 0;
  std::optional<std::uint64_t> base_revision;
  std::string section;  // "preferences" or "mix_profiles".
  std::vector<std::string> path;
  boost::json::value value;  // Null for a removal.
  bool remove = false;
};

struct Entry {
  std::string protocol;
  std::string namespace_;
  std::string member;
  std::optional<Confirmed> confirmed;
  std::vector<Patch> patches;
};

using Key = std::pair<std::string, std::string>;  // (namespace, member)
using Entries = std::map<Key, Entry>;

// Reads one entry with every field of its record (unknown keys refused; "confirmed" and
// "base_revision" may be missing or null). Checks types and integer ranges only: the rules
// are valid_entry's. A neutral sentence on failure.
Result<Entry> read_entry(const boost::json::value& json);
// The entry as compact JSON in the written order, free values with their members in
// ascending byte order.
void append_entry(std::string& out, const Entry& entry);
std::string entry_text(const Entry& entry);
// The entry as a free JSON value, its objects' keys in ascending byte order.
boost::json::value entry_value(const Entry& entry);
// {<first_key>:1,"entries":[...]} of the entries in map order: the file record ("version")
// and the peer frame ("protocol") differ only in that key.
std::string journal_text(std::string_view first_key, const Entries& entries);
// {"protocol":1,"entries":[...]} of `entries` in their order: the peer frame's bytes.
std::string frame_text(const std::vector<Entry>& entries);

// Identity texts: 1 to 160 bytes of UTF-8, not blank, no control character.
bool identity_text(std::string_view text);

bool valid_entry(const Entry& entry);
bool valid_data(const boost::json::value& data);
bool valid_preferences(const boost::json::value& preferences);
bool valid_mix(const boost::json::value& mix);
bool theme(const boost::json::value& value);
bool patch_is_confirmed(const Patch& patch, const Confirmed& confirmed);

// Merges `incoming` into `local`. On a sentence `local` may be partly merged: callers merge
// into a working copy and drop it on any failure. Answers whether `local` changed.
Result<bool> merge_entry(Entry& local, Entry incoming);

// The size of the file record of `entries` in bytes.
Result<std::size_t> total_bytes(const Entries& entries);

class Store {
 public:
  // An empty journal without a file: every save answers "Profielopslagmap ontbreekt".
  Store() = default;
  // Loads the journal at `path`; a missing file and an empty one (what a cut power can leave
  // of a file being made) are an empty journal. Refuses a file that breaks any rule, whole,
  // with its sentence, and leaves it in place.
  static Result<Store> load(std::filesystem::path path);
  // A journal whose file could not be loaded with `problem`: empty, the file left as it is
  // until the next save or set_aside_damaged() moves it out of the way.
  static Store unusable(std::filesystem::path path, std::string problem);

  // Writes the entries to the file through a new private temporary file and a rename; the
  // file of an unusable journal is first set aside as
  // "peer-member-profiles.beschadigd-<uuid>.json" ("Oud profieljournal kon niet worden
  // bewaard" when it cannot be moved).
  Result<void> save();
  // Sets the file of an unusable journal aside now, leaving a usable empty journal; nothing
  // for a usable one. "Oud profieljournal kon niet worden bewaard" when it cannot be moved
  // (the journal stays unusable).
  Result<void> set_aside_damaged();
  // Merges one entry (valid_entry first), saving when the journal changed. Refuses growth
  // past 32 entries or kMaxGrownJournalBytes. On every failure the entries and the file stay
  // as they were. Answers whether the journal changed.
  Result<bool> merge(Entry entry);

  const Entries& entries() const { return entries_; }
  // Replaces the entries and saves them; on a failed save the old entries come back.
  Result<void> replace(Entries entries);
  const std::filesystem::path& path() const { return path_; }
  // The load sentence of an unusable journal whose file was not set aside yet; none when it is
  // usable.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  Store(std::filesystem::path path, Entries entries, std::optional<std::string> problem)
      : path_(std::move(path)), entries_(std::move(entries)), problem_(std::move(problem)) {}

  std::filesystem::path path_;
  Entries entries_;
  std::optional<std::string> problem_;
};

// The checks of Store::merge after the working copy took the entry: at most 32 entries and
// a journal that may still travel; "Profieljournallimiet bereikt".
Result<void> check_limits(const Entries& entries);

}  // namespace morvel_peer::member_profiles
