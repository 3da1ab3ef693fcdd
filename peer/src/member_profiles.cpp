/*
 * Turns journal bytes into entries, checks and merges them, and writes them back. Reading has two
 * stages: read_entry settles types and field names, then valid_entry applies the content rules,
 * which confirmed data and pending patches share. Store::merge works on a copy: merge_entry
 * combines the two versions, check_limits measures the result, and replace puts it in place and
 * calls save. The hand-written JSON from append_entry serves the file, the peer frame and the byte
 * limits alike, so a change to its layout touches all three. Apart from the temporary-file
 * counter, state lives in the Store.
 */
#include "peer/src/member_profiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/damaged_file.h"
#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"

namespace morvel_peer::member_profiles {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;

// The position of a name in these tables is the index the readers pass to record::Fields:
// "confirmed" is 3 and "patches" is 4 in an entry, "value" is 5 and "remove" is 6 in a patch.
// Reordering a table without its reader makes fields swap places.
constexpr std::string_view kEntryFields[] = {"protocol", "namespace", "member", "confirmed",
                                             "patches"};
constexpr std::string_view kConfirmedFields[] = {"revision", "data"};
constexpr std::string_view kPatchFields[] = {"id",   "at",    "base_revision", "section",
                                             "path", "value", "remove"};
constexpr std::string_view kDiskFields[] = {"version", "entries"};

constexpr std::size_t kMaxIdentityBytes = 160;
// The patch value itself counts as depth 0, so something nested at depth 24 still passes and depth
// 25 is refused.
constexpr std::size_t kMaxDepth = 24;
constexpr std::size_t kMaxValueText = 262'144;
constexpr std::size_t kMaxContainer = 4096;
constexpr std::size_t kMaxMemberName = 160;
constexpr std::size_t kMaxMixProfiles = 300;
constexpr std::size_t kMaxProfileName = 80;
constexpr std::size_t kMaxChannels = 35;

constexpr std::string_view kLimit = "Profieljournallimiet bereikt";
// The temporary file of a save: the prefix, the process id, "-", a counter, the suffix.
constexpr std::string_view kTempPrefix = ".peer-member-profiles-";
// Store::save builds names from this prefix and suffix and Store::load hands the same pair to the
// clean-up, so both must keep using these constants or leftovers are no longer recognised.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kInvalid = "Profieljournal ongeldig";

// Numbers the temporary files of this process; never reset.
std::atomic<std::uint64_t> TEMP{1};

// ---- Reading -------------------------------------------------------------------------------

Result<const bj::object*> object_of(const bj::value& json) {
  const bj::object* object = json.if_object();
  if (object == nullptr) {
    return Error("Geen JSON-object");
  }
  return object;
}

// Takes the fields of the whole entry, not of the confirmation. An absent confirmation is a
// success with an empty optional; one that is present but malformed fails the entry.
Result<std::optional<Confirmed>> read_confirmed(const record::Fields& entry) {
  if (entry.absent(3)) {
    return std::optional<Confirmed>();
  }
  const bj::value& json = *entry.find(3);
  // Called for its failure alone: the pointer is dropped, and a value that is no object ends here
  // with its own sentence before the fields are read.
  TRY(object_of(json));
  const record::Fields fields = TRY(record::Fields::read(json, kConfirmedFields, {}));
  Confirmed confirmed;
  confirmed.revision = TRY(fields.integer<std::uint64_t>(0));
  if (fields.find(1) == nullptr) {
    return Error("Profielgegevens ontbreken");
  }
  confirmed.data = *fields.find(1);
  return std::optional<Confirmed>(std::move(confirmed));
}

// Settles types only. Ranges, the section name, the path length and the link between "remove" and
// a null value are left to valid_patch, so a patch from here may still be refused.
Result<Patch> read_patch(const bj::value& json) {
  TRY(object_of(json));
  const record::Fields fields = TRY(record::Fields::read(json, kPatchFields, {}));
  Patch patch;
  patch.id = TRY(fields.text(0));
  patch.at = TRY(fields.integer<std::uint64_t>(1));
  patch.base_revision = TRY(fields.optional_integer<std::uint64_t>(2));
  patch.section = TRY(fields.text(3));
  const bj::array* path = TRY(fields.array(4));
  for (const bj::value& element : *path) {
    const bj::string* piece = element.if_string();
    if (piece == nullptr) {
      return record::invalid_field("path");
    }
    patch.path.emplace_back(*piece);
  }
  if (fields.find(5) == nullptr) {
    return Error("Profielwaarde ontbreekt");
  }
  // Taken over as free JSON without a look at its shape, because which shape is right depends on
  // the section and path.
  patch.value = *fields.find(5);
  patch.remove = TRY(fields.boolean(6));
  return patch;
}

// ---- Writing -------------------------------------------------------------------------------

void append_key(std::string& out, std::string_view key) {
  morvel_base::json::append_string(out, key);
  out.push_back(':');
}

// A missing number is written as null rather than left out, so the written record has the same
// keys each time.
void append_optional(std::string& out, const std::optional<std::uint64_t>& number) {
  out += number.has_value() ? std::to_string(*number) : "null";
}

// Writes the keys in a fixed order without spaces. The free value goes through append_canonical,
// so the order in which its members sit in memory does not show in the text.
void append_patch(std::string& out, const Patch& patch) {
  out.push_back('{');
  append_key(out, "id");
  morvel_base::json::append_string(out, patch.id);
  out.push_back(',');
  append_key(out, "at");
  out += std::to_string(patch.at);
  out.push_back(',');
  append_key(out, "base_revision");
  append_optional(out, patch.base_revision);
  out.push_back(',');
  append_key(out, "section");
  morvel_base::json::append_string(out, patch.section);
  out.push_back(',');
  append_key(out, "path");
  out.push_back('[');
  for (std::size_t i = 0; i < patch.path.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    morvel_base::json::append_string(out, patch.path[i]);
  }
  out += "],";
  append_key(out, "value");
  morvel_base::json::append_canonical(out, patch.value);
  out.push_back(',');
  append_key(out, "remove");
  out += patch.remove ? "true" : "false";
  out.push_back('}');
}

// ---- Rules ---------------------------------------------------------------------------------

bool is_integer(const bj::value& value) { return value.is_int64() || value.is_uint64(); }

// Both bounds are inclusive. A value that fitting_integer cannot give as a signed 64-bit number
// counts as out of range, so callers need no type check first.
std::optional<std::int64_t> integer_in(const bj::value& value, std::int64_t low,
                                       std::int64_t high) {
  const std::optional<std::int64_t> number = record::fitting_integer<std::int64_t>(value);
  if (!number.has_value() || *number < low || *number > high) {
    return std::nullopt;
  }
  return number;
}

bool number_in(const bj::value& value, double low, double high) {
  if (!value.is_number()) {
    return false;
  }
  if (is_integer(value)) {
    // This first range keeps the conversion to double exact and lies far outside the bounds in use
    // (-100 to 100), so it turns away nothing those would accept.
    const std::optional<std::int64_t> number = integer_in(value, -1'000'000, 1'000'000);
    return number.has_value() && static_cast<double>(*number) >= low &&
           static_cast<double>(*number) <= high;
  }
  // Integers have been dealt with above, so the value holds a double here, as get_double requires.
  // A NaN would fail both comparisons.
  const double number = value.get_double();
  return number >= low && number <= high;
}

bool one_of(const bj::value& value, std::initializer_list<std::string_view> choices) {
  const bj::string* found = value.if_string();
  if (found == nullptr) {
    return false;
  }
  for (const std::string_view choice : choices) {
    if (*found == choice) {
      return true;
    }
  }
  return false;
}

// Whether `object` has exactly the members `names`, no more.
bool has_exactly(const bj::object& object, std::initializer_list<std::string_view> names) {
  // Keys of an object are unique, so an equal count plus the presence of each name leaves no room
  // for an extra key. This holds only while `names` has no repeats. Callers rely on a true answer
  // to use at() without a missing key.
  if (object.size() != names.size()) {
    return false;
  }
  for (const std::string_view name : names) {
    if (!object.contains(name)) {
      return false;
    }
  }
  return true;
}

bool is_boolean(const bj::value& value) { return value.is_bool(); }

bool colour(const bj::value& value) {
  const bj::string* found = value.if_string();
  // The length is checked before any character is indexed. "#102030" has the seven characters
  // needed; a short form such as "#123" has four and is refused.
  if (found == nullptr || found->size() != 7 || (*found)[0] != '#') {
    return false;
  }
  for (std::size_t i = 1; i < 7; ++i) {
    if (!text::hex_digit((*found)[i]).has_value()) {
      return false;
    }
  }
  return true;
}

// The key under which a channel reference counts as seen, or none for an invalid one.
std::optional<std::string> channel_key(const bj::value& value) {
  // The number 7 and the string "7" both become the key "7", which is how channel_order notices
  // the same channel written in two ways.
  if (is_integer(value)) {
    const std::optional<std::int64_t> number = integer_in(value, 1, 32);
    return number.has_value() ? std::optional<std::string>(std::to_string(*number)) : std::nullopt;
  }
  const bj::string* found = value.if_string();
  if (found == nullptr) {
    return std::nullopt;
  }
  const std::string_view name = *found;
  if (name == "fx1" || name == "fx2" || name == "fx3" || name == "drums") {
    return std::string(name);
  }
  // At most two characters, so the sum below cannot overflow. Refusing a leading zero drops "0"
  // and also "07", which would otherwise be a second key for channel 7.
  if (name.empty() || name.size() > 2 || name[0] == '0') {
    return std::nullopt;
  }
  int number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 32 ? std::optional<std::string>(std::string(name)) : std::nullopt;
}

bool channel_order(const bj::value& value) {
  const bj::array* channels = value.if_array();
  if (channels == nullptr || channels->size() > kMaxChannels) {
    return false;
  }
  // Holds keys rather than JSON values, so [7, "7"] is refused as a duplicate. The list need not
  // name every channel, and an empty one passes.
  std::set<std::string> seen;
  for (const bj::value& channel : *channels) {
    const std::optional<std::string> key = channel_key(channel);
    if (!key.has_value() || !seen.insert(*key).second) {
      return false;
    }
  }
  return true;
}

// Judges one member that is present; a preference that is missing is never asked about. An unknown
// key is refused, which keeps the group a closed set.
bool mix_preference(std::string_view key, const bj::value& value) {
  if (key == "songInfo") {
    return one_of(value, {"bass", "none", "guitar"});
  }
  if (key == "guitarMode") {
    return one_of(value, {"drop", "switch"});
  }
  if (key == "colorMode") {
    return one_of(value, {"off", "bass", "guitar"});
  }
  if (key == "channelOrder") {
    return channel_order(value);
  }
  if (key == "theme") {
    return theme(value);
  }
  return false;
}

bool setlist_preference(std::string_view key, const bj::value& value) {
  // The same key as in the mix group, but with a narrower choice: "off" is not accepted here.
  if (key == "colorMode") {
    return one_of(value, {"bass", "guitar"});
  }
  if (key == "titleColors" || key == "showChords") {
    return is_boolean(value);
  }
  if (key == "lyricFont") {
    return integer_in(value, 8, 48).has_value();
  }
  if (key == "listFont") {
    return integer_in(value, 12, 28).has_value();
  }
  if (key == "theme") {
    return theme(value);
  }
  return false;
}

// Repeats the key names of mix_preference and setlist_preference, and a new preference must be
// added in both places. Named only in the rule, its patches are refused here; named only here,
// removals pass but setting a value does not.
bool is_group_member(std::string_view group, std::string_view key) {
  static constexpr std::string_view kMix[] = {"songInfo", "guitarMode", "colorMode", "channelOrder",
                                              "theme"};
  static constexpr std::string_view kSetlist[] = {"colorMode", "titleColors", "lyricFont",
                                                  "listFont",  "showChords",  "theme"};
  const auto contains = [key](const auto& names) {
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
  };
  return group == "mix" ? contains(kMix) : group == "setlist" && contains(kSetlist);
}

// Runs `member_rule` on each member and stops at the first refusal. An empty object passes, which
// valid_patch needs for the group it leaves empty.
bool group(const bj::value& value, bool (*member_rule)(std::string_view, const bj::value&)) {
  const bj::object* members = value.if_object();
  if (members == nullptr) {
    return false;
  }
  for (const auto& member : *members) {
    if (!member_rule(member.key(), member.value())) {
      return false;
    }
  }
  return true;
}

// Stricter than identity_text: surrounding blanks are refused, not just a blank name. The length
// counts Unicode scalars, not bytes, so 80 two-byte letters fit although they take 160 bytes.
bool profile_name(std::string_view name) {
  return !text::trim(name).empty() && text::trim(name) == name &&
         text::scalar_count(name) <= kMaxProfileName && !text::has_control(name);
}

bool send_record(const bj::value& value) {
  const bj::object* send = value.if_object();
  // has_exactly must stay first: the && chain stops there when a member is missing, before at()
  // would throw.
  return send != nullptr && has_exactly(*send, {"level_db", "pan", "on"}) &&
         number_in(send->at("level_db"), -90, 10) && number_in(send->at("pan"), -100, 100) &&
         is_boolean(send->at("on"));
}

bool mix_profile(const bj::value& value) {
  const bj::object* variants = value.if_object();
  // One variant is enough. Since keys are unique, the name test in the loop leaves only A, B or
  // both.
  if (variants == nullptr || variants->empty() || variants->size() > 2) {
    return false;
  }
  for (const auto& variant : *variants) {
    if ((variant.key() != "A" && variant.key() != "B") || !valid_mix(variant.value())) {
      return false;
    }
  }
  return true;
}

// The generic limits of a patch value, walked with a work list.
bool within_value_limits(const bj::value& value) {
  // A list of its own replaces recursion, so deep nesting does not use up the call stack. The
  // pointers stay good because `value` is not changed during the walk.
  std::vector<std::pair<const bj::value*, std::size_t>> work{{&value, 0}};
  while (!work.empty()) {
    // This has to be a copy: a reference into `work` would dangle after the pop_back, and the
    // pushes below may move the storage as well.
    const auto [current, depth] = work.back();
    work.pop_back();
    if (depth > kMaxDepth) {
      return false;
    }
    if (const bj::string* found = current->if_string()) {
      if (found->size() > kMaxValueText) {
        return false;
      }
    } else if (const bj::array* array = current->if_array()) {
      if (array->size() > kMaxContainer) {
        return false;
      }
      for (const bj::value& element : *array) {
        work.emplace_back(&element, depth + 1);
      }
    } else if (const bj::object* object = current->if_object()) {
      if (object->size() > kMaxContainer) {
        return false;
      }
      for (const auto& member : *object) {
        const std::string_view name = member.key();
        // These three names have a special meaning on JavaScript objects. They are refused at
        // every level of the value, since each nested object passes through this branch.
        if (name.size() > kMaxMemberName || name == "constructor" || name == "__proto__" ||
            name == "prototype") {
          return false;
        }
        work.emplace_back(&member.value(), depth + 1);
      }
    }
  }
  return true;
}

// Checks what holds for each patch first, then the rules of its section. A section other than the
// two handled below falls through to the refusal at the end.
bool valid_patch(const Patch& patch) {
  if (!identity_text(patch.id) || patch.at > kMaxRevision ||
      (patch.base_revision.has_value() && *patch.base_revision > kMaxRevision)) {
    return false;
  }
  if (patch.path.empty() || patch.path.size() > 4) {
    return false;
  }
  for (const std::string& piece : patch.path) {
    if (!identity_text(piece)) {
      return false;
    }
  }
  // A removal must carry null, so two removals of the same thing cannot differ in a value that has
  // no effect.
  if (!within_value_limits(patch.value) || (patch.remove && !patch.value.is_null())) {
    return false;
  }
  // The path is a profile name and a variant, for example ["Zaal", "A"], and the value is one
  // complete mix, not a single setting within it.
  if (patch.section == "mix_profiles") {
    return patch.path.size() == 2 && profile_name(patch.path[0]) &&
           (patch.path[1] == "A" || patch.path[1] == "B") &&
           (patch.remove || valid_mix(patch.value));
  }
  if (patch.section == "preferences") {
    if (patch.path.size() != 2 || !is_group_member(patch.path[0], patch.path[1])) {
      return false;
    }
    // Must return before the document check: a removal's value is null, and no preference rule
    // accepts null.
    if (patch.remove) {
      return true;
    }
    // Wraps the single value in the smallest complete document, so it meets the same rules as
    // confirmed data. Path ["setlist", "lyricFont"] with value 20 becomes preferences {"setlist":
    // {"lyricFont": 20}, "mix": {}} plus empty mix_profiles and passes; 50 fails the range 8 to
    // 48. The other group must be there, though empty, because valid_preferences demands both.
    const std::string_view other = patch.path[0] == "mix" ? "setlist" : "mix";
    bj::object groups;
    groups[patch.path[0]] = bj::object{{patch.path[1], patch.value}};
    groups[other] = bj::object();
    return valid_data(
        bj::object{{"preferences", std::move(groups)}, {"mix_profiles", bj::object()}});
  }
  return false;
}

bool equal_patches(const Patch& a, const Patch& b) {
  return a.id == b.id && a.at == b.at && a.base_revision == b.base_revision &&
         a.section == b.section && a.path == b.path && a.remove == b.remove &&
         morvel_base::json::equal(a.value, b.value);
}

// Compares patches by position, so the same patches in another order count as different.
// merge_entry uses this to decide whether anything changed, after it has sorted.
bool equal_entries(const Entry& a, const Entry& b) {
  if (a.protocol != b.protocol || a.namespace_ != b.namespace_ || a.member != b.member ||
      a.confirmed.has_value() != b.confirmed.has_value() || a.patches.size() != b.patches.size()) {
    return false;
  }
  if (a.confirmed.has_value() &&
      (a.confirmed->revision != b.confirmed->revision ||
       !morvel_base::json::equal(a.confirmed->data, b.confirmed->data))) {
    return false;
  }
  for (std::size_t i = 0; i < a.patches.size(); ++i) {
    if (!equal_patches(a.patches[i], b.patches[i])) {
      return false;
    }
  }
  return true;
}

// ---- The file ------------------------------------------------------------------------------

Result<Entries> parse_disk(std::string_view contents) {
  // A fault of form gives this sentence, whereas a well-formed entry that breaks a content rule
  // gives kInvalid.
  constexpr std::string_view kDamaged = "Profieljournal beschadigd";
  const Result<bj::value> json = morvel_base::json::parse(contents, kMaxJournalBytes);
  if (!json.has_value() || !json->is_object()) {
    return Error(kDamaged);
  }
  const Result<record::Fields> fields = record::Fields::read(*json, kDiskFields, {});
  if (!fields.has_value()) {
    return Error(kDamaged);
  }
  const Result<std::uint8_t> version = fields->integer<std::uint8_t>(0);
  const Result<const bj::array*> list = fields->array(1);
  if (!version.has_value() || !list.has_value()) {
    return Error(kDamaged);
  }
  // Another version and more than 32 entries share one sentence, and both are settled before any
  // entry is read.
  if (*version != 1 || (*list)->size() > kMaxEntries) {
    return Error("Profieljournalprotocol onbekend");
  }
  // All entries are read before the first is judged, so a malformed entry anywhere is reported as
  // damage even if an earlier one breaks a content rule.
  std::vector<Entry> read;
  for (const bj::value& element : **list) {
    Result<Entry> entry = read_entry(element);
    if (!entry.has_value()) {
      return Error(kDamaged);
    }
    read.push_back(std::move(entry).value());
  }
  Entries entries;
  for (Entry& entry : read) {
    if (!valid_entry(entry)) {
      return Error(kInvalid);
    }
    // Copies the two names before the entry is moved away. A second entry with the same namespace
    // and member makes emplace report false, and the whole file is refused rather than one of them
    // being picked.
    Key key{entry.namespace_, entry.member};
    if (!entries.emplace(std::move(key), std::move(entry)).second) {
      return Error(kInvalid);
    }
  }
  // Measures the text that a save would write, not the bytes just read. The two can differ, for
  // instance when the file leaves out an optional field that is written as null.
  const std::size_t size = TRY(total_bytes(entries));
  if (size > kMaxJournalBytes) {
    return Error("Profieljournal te groot");
  }
  return entries;
}

}  // namespace

Result<Entry> read_entry(const bj::value& json) {
  TRY(object_of(json));
  const record::Fields fields = TRY(record::Fields::read(json, kEntryFields, {}));
  Entry entry;
  entry.protocol = TRY(fields.text(0));
  entry.namespace_ = TRY(fields.text(1));
  entry.member = TRY(fields.text(2));
  entry.confirmed = TRY(read_confirmed(fields));
  const bj::array* patches = TRY(fields.array(4));
  entry.patches.reserve(patches->size());
  for (const bj::value& element : *patches) {
    Patch patch = TRY(read_patch(element));
    entry.patches.push_back(std::move(patch));
  }
  return entry;
}

// Produces compact JSON with a fixed key order and does no checking. valid_entry measures this
// text against kMaxEntryBytes, and list_text joins it into the file and the frame, so an added key
// costs space in each of them.
void append_entry(std::string& out, const Entry& entry) {
  out.push_back('{');
  append_key(out, "protocol");
  morvel_base::json::append_string(out, entry.protocol);
  out.push_back(',');
  append_key(out, "namespace");
  morvel_base::json::append_string(out, entry.namespace_);
  out.push_back(',');
  append_key(out, "member");
  morvel_base::json::append_string(out, entry.member);
  out.push_back(',');
  append_key(out, "confirmed");
  if (entry.confirmed.has_value()) {
    out.push_back('{');
    append_key(out, "revision");
    out += std::to_string(entry.confirmed->revision);
    out.push_back(',');
    append_key(out, "data");
    morvel_base::json::append_canonical(out, entry.confirmed->data);
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back(',');
  append_key(out, "patches");
  out.push_back('[');
  for (std::size_t i = 0; i < entry.patches.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    append_patch(out, entry.patches[i]);
  }
  out += "]}";
}

std::string entry_text(const Entry& entry) {
  std::string out;
  append_entry(out, entry);
  return out;
}

bj::value entry_value(const Entry& entry) {
  // The entry's own text reads back (it is this module's writing); its canonical text puts
  // every object's keys in byte order.
  const bj::value parsed = morvel_base::json::parse(entry_text(entry), SIZE_MAX).value();
  // Boost.JSON objects keep members in the order they were inserted, so parsing the sorted text
  // gives objects that are sorted too.
  return morvel_base::json::parse(morvel_base::json::canonical_text(parsed), SIZE_MAX).value();
}

namespace {

// `each` maps an element of the range to its entry, which lets one writer serve both the map and
// the vector. The number after the first key is always 1, the version that parse_disk accepts.
template <typename Range, typename Each>
std::string list_text(std::string_view first_key, const Range& entries, Each each) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_key(out, first_key);
  out += "1,";
  append_key(out, "entries");
  out.push_back('[');
  bool first = true;
  for (const auto& item : entries) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    append_entry(out, each(item));
  }
  out += "]}";
  return out;
}

}  // namespace

std::string journal_text(std::string_view first_key, const Entries& entries) {
  // The lambda spells out its reference return type; with a deduced one it would copy each entry,
  // patches included.
  return list_text(first_key, entries,
                   [](const auto& item) -> const Entry& { return item.second; });
}

// Keeps the order of the vector and neither sorts nor looks for repeated entries; that is up to
// the caller.
std::string frame_text(const std::vector<Entry>& entries) {
  return list_text("protocol", entries, [](const Entry& entry) -> const Entry& { return entry; });
}

// The length is in bytes, so accented letters count more than once. Blanks around a text are
// allowed here, but a text of blanks alone is not.
bool identity_text(std::string_view candidate) {
  return !candidate.empty() && candidate.size() <= kMaxIdentityBytes && text::is_utf8(candidate) &&
         !text::trim(candidate).empty() && !text::has_control(candidate);
}

bool theme(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (object == nullptr || !has_exactly(*object, {"choice", "custom"})) {
    return false;
  }
  const bj::value& choice = object->at("choice");
  if (!one_of(choice, {"custom", "light", "dark"})) {
    return false;
  }
  const bj::value& custom = object->at("custom");
  // "custom" must be present even when it is null. Null goes with "light" and "dark" only, while
  // those choices may also carry a set of colours, which is then checked in full.
  if (custom.is_null()) {
    return choice.as_string() != "custom";
  }
  const bj::object* colours = custom.if_object();
  return colours != nullptr && has_exactly(*colours, {"bg", "text", "panel", "accent"}) &&
         colour(colours->at("bg")) && colour(colours->at("text")) && colour(colours->at("panel")) &&
         colour(colours->at("accent"));
}

// Checks one complete mix; a missing or extra member fails it. The two buses must differ: 3 with 4
// passes, 3 with 3 does not.
bool valid_mix(const bj::value& value) {
  const bj::object* mix = value.if_object();
  if (mix == nullptr || !has_exactly(*mix, {"bus", "right_bus", "master_db", "on", "sends"})) {
    return false;
  }
  const std::optional<std::int64_t> bus = integer_in(mix->at("bus"), 1, 16);
  const std::optional<std::int64_t> right = integer_in(mix->at("right_bus"), 1, 16);
  if (!bus.has_value() || !right.has_value() || *bus == *right ||
      !number_in(mix->at("master_db"), -90, 10) || !is_boolean(mix->at("on"))) {
    return false;
  }
  const bj::object* sends = mix->at("sends").if_object();
  if (sends == nullptr || sends->size() != 16) {
    return false;
  }
  // With the size fixed at 16 above, finding each of "17" to "32" proves that there are no other
  // keys.
  for (int channel = 17; channel <= 32; ++channel) {
    const bj::value* send = sends->if_contains(std::to_string(channel));
    if (send == nullptr || !send_record(*send)) {
      return false;
    }
  }
  return true;
}

// Both groups must be present, but either may be empty, so a member without any preferences still
// has a valid document.
bool valid_preferences(const bj::value& value) {
  const bj::object* preferences = value.if_object();
  return preferences != nullptr && has_exactly(*preferences, {"mix", "setlist"}) &&
         group(preferences->at("mix"), &mix_preference) &&
         group(preferences->at("setlist"), &setlist_preference);
}

// The rule for a whole profile document, used for confirmed data and, through a wrapped value, for
// preference patches. The set of mix profiles may be empty but not missing.
bool valid_data(const bj::value& value) {
  const bj::object* data = value.if_object();
  if (data == nullptr || !has_exactly(*data, {"preferences", "mix_profiles"}) ||
      !valid_preferences(data->at("preferences"))) {
    return false;
  }
  const bj::object* profiles = data->at("mix_profiles").if_object();
  if (profiles == nullptr || profiles->size() > kMaxMixProfiles) {
    return false;
  }
  for (const auto& profile : *profiles) {
    if (!profile_name(profile.key()) || !mix_profile(profile.value())) {
      return false;
    }
  }
  return true;
}

bool valid_entry(const Entry& entry) {
  if (entry.protocol != kProtocol || !identity_text(entry.namespace_) ||
      !identity_text(entry.member) || entry.patches.size() > kMaxPatches) {
    return false;
  }
  // The views point into the entry's own patches, which stay unchanged while the set lives. Ids
  // must be unique because merge_entry matches patches by id.
  std::set<std::string_view> ids;
  for (const Patch& patch : entry.patches) {
    if (!ids.insert(patch.id).second) {
      return false;
    }
  }
  if (entry.confirmed.has_value() &&
      (entry.confirmed->revision > kMaxRevision || !valid_data(entry.confirmed->data))) {
    return false;
  }
  for (const Patch& patch : entry.patches) {
    if (!valid_patch(patch)) {
      return false;
    }
  }
  // The size is taken last, as it means writing out the whole entry. Patches that pass one by one
  // can still be too large together.
  return entry_text(entry).size() <= kMaxEntryBytes;
}

// Tells whether the confirmed data already shows the patch's effect. A patch based on revision 5
// is not settled by confirmation 5, whatever its data says; from 6 on the data is compared.
// Without a base revision the data alone decides.
bool patch_is_confirmed(const Patch& patch, const Confirmed& confirmed) {
  if (patch.base_revision.has_value() && confirmed.revision <= *patch.base_revision) {
    return false;
  }
  const bj::value* found = nullptr;
  if (const bj::object* data = confirmed.data.if_object()) {
    found = data->if_contains(patch.section);
  }
  // Follows the path down from the section: "preferences" with ["mix", "theme"] ends at
  // preferences.mix.theme. A missing key or a value that is no object on the way leaves `found`
  // null.
  for (const std::string& piece : patch.path) {
    if (found == nullptr) {
      break;
    }
    const bj::object* object = found->if_object();
    found = object != nullptr ? object->if_contains(piece) : nullptr;
  }
  // Nothing at the path is what a removal wants, so it confirms a removal and leaves a patch that
  // sets a value pending.
  if (found == nullptr) {
    return patch.remove;
  }
  return !patch.remove && morvel_base::json::equal(*found, patch.value);
}

Result<bool> merge_entry(Entry& local, Entry incoming) {
  if (local.namespace_ != incoming.namespace_ || local.member != incoming.member) {
    return Error("Profielidentiteit in peerbericht klopt niet");
  }
  // Serves twice: to undo the merge when the result is invalid, and to answer at the end whether
  // anything changed.
  const Entry before = local;
  if (incoming.confirmed.has_value()) {
    // The higher revision wins and a lower one is ignored: with 7 held and 6 incoming, 7 stays,
    // though the incoming patches are still taken. Equal revisions must carry equal data, as
    // nothing tells which one would be right.
    if (!local.confirmed.has_value() || incoming.confirmed->revision > local.confirmed->revision) {
      local.confirmed = std::move(incoming.confirmed);
    } else if (incoming.confirmed->revision == local.confirmed->revision &&
               !morvel_base::json::equal(incoming.confirmed->data, local.confirmed->data)) {
      return Error("Twee verschillende profielbevestigingen hebben dezelfde revisie");
    }
  }
  for (Patch& patch : incoming.patches) {
    const auto found = std::find_if(local.patches.begin(), local.patches.end(),
                                    [&](const Patch& held) { return held.id == patch.id; });
    // An unknown id is added. A known id must have the same content, since an id stands for one
    // fixed change and is not a slot to overwrite.
    if (found == local.patches.end()) {
      local.patches.push_back(std::move(patch));
    } else if (!equal_patches(*found, patch)) {
      return Error("Een profielwijzigings-ID heeft verschillende inhoud");
    }
  }
  // Runs after both the confirmation and the patches were taken over, so it drops settled patches
  // from either side. Done earlier, it would let through incoming patches that the held
  // confirmation already covers.
  if (local.confirmed.has_value()) {
    std::erase_if(local.patches,
                  [&](const Patch& patch) { return patch_is_confirmed(patch, *local.confirmed); });
  }
  // Puts patches in id order, so the order in which they arrived does not count as a change. Ids
  // compare as text: "10" comes before "2".
  std::stable_sort(local.patches.begin(), local.patches.end(),
                   [](const Patch& a, const Patch& b) { return a.id < b.id; });
  // Checked after settled patches are gone, so only the remaining ones count towards the patch and
  // byte limits.
  if (!valid_entry(local)) {
    local = before;
    return Error("Profieljournal te groot of ongeldig");
  }
  return !equal_entries(local, before);
}

// Writes the full text just to count its bytes, so the answer matches what save writes, at the
// cost of building it.
Result<std::size_t> total_bytes(const Entries& entries) {
  return journal_text("version", entries).size();
}

Result<void> check_limits(const Entries& entries) {
  if (entries.size() > kMaxEntries) {
    return Error(kLimit);
  }
  const std::size_t size = TRY(total_bytes(entries));
  // One byte stricter than save: "protocol" in the frame is one letter longer than "version" in
  // the file. A merge result of 2,097,152 bytes is refused here although save alone would write
  // it.
  if (size > kMaxGrownJournalBytes) {
    return Error(kLimit);
  }
  return {};
}

Result<Store> Store::load(fs::path path) {
  constexpr std::string_view kUnreadable = "Profieljournal niet leesbaar";
  // A save that was killed leaves its temporary file; no later run needs it.
  morvel_base::files::remove_stale_temporaries(path.parent_path(), kTempPrefix, kTempSuffix);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    // Only a file that is really not there counts as a new journal. Taking another error, such as
    // a denied folder, for an empty journal would let the next save replace a file that exists.
    if (status.type() == fs::file_type::not_found) {
      return Store(std::move(path), {}, std::nullopt);
    }
    return Error(kUnreadable);
  }
  // The size is asked of regular files only; a folder or device gets 0 here and is refused by the
  // next test.
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
  if (!fs::is_regular_file(status) || error || size > kMaxJournalBytes) {
    return Error(error ? kUnreadable : "Profieljournal ongeldig of te groot");
  }
  // The limit is passed again because the file can grow between the size check and the read.
  const Result<std::string> contents = morvel_base::files::read_file(path, kMaxJournalBytes);
  if (!contents.has_value()) {
    return Error(contents.error() == morvel_base::files::kTooLarge
                     ? "Profieljournal ongeldig of te groot"
                     : kUnreadable);
  }
  if (contents->empty()) {
    return Store(std::move(path), {}, std::nullopt);
  }
  Entries entries = TRY(parse_disk(*contents));
  return Store(std::move(path), std::move(entries), std::nullopt);
}

// Keeps the path together with the problem, because set_aside_damaged needs both: the problem says
// that a file must be moved, the path says which.
Store Store::unusable(fs::path path, std::string problem) {
  return Store(std::move(path), {}, std::move(problem));
}

Result<void> Store::set_aside_damaged() {
  if (problem_.has_value()) {
    if (!morvel_base::damaged_file::set_aside(path_).has_value()) {
      return Error("Oud profieljournal kon niet worden bewaard");
    }
    // Cleared only after the move succeeded, so a failed attempt is tried again at the next save.
    // The entries are left alone, since replace() has put the new ones in place before save gets
    // here.
    problem_.reset();
  }
  return {};
}

Result<void> Store::save() {
  // Must come before the rename below, which would otherwise overwrite the damaged file that is to
  // be kept.
  TRY(set_aside_damaged());
  const fs::path folder = path_.parent_path();
  // A default-constructed Store has an empty path and ends here; so does a bare file name without
  // a folder.
  if (folder.empty()) {
    return Error("Profielopslagmap ontbreekt");
  }
  if (!morvel_base::files::make_private_folders(folder).has_value()) {
    return Error("Profieljournal niet schrijfbaar");
  }
  const std::string bytes = journal_text("version", entries_);
  // Checked before a temporary file is made, so a journal that is too large leaves the existing
  // file untouched.
  if (bytes.size() > kMaxJournalBytes) {
    return Error(kLimit);
  }
  // Lies in the journal's own folder, because a rename cannot cross file systems. The process id
  // keeps two processes apart and the counter two saves of one process: process 4211 starts with
  // ".peer-member-profiles-4211-1.tmp".
  const fs::path temporary =
      folder / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                std::to_string(TEMP.fetch_add(1)) + std::string(kTempSuffix));
  Result<morvel_base::files::HeldTemporary> file =
      morvel_base::files::HeldTemporary::create(temporary, morvel_base::files::Privacy::Private);
  if (!file.has_value()) {
    return Error("Profieljournal kon niet tijdelijk worden opgeslagen");
  }
  // Held, with the file kept open, until the file is renamed or removed: it tells a load that
  // this save still runs.
  if (!file->write(bytes).has_value() || !file->flush().has_value()) {
    return Error("Profieljournal kon niet worden opgeslagen");
  }
  std::error_code renamed;
  // On POSIX this replaces the old file in one step, so a reader finds either the old journal or
  // the new one. The flush has to come before it, so that the final name is not given to content
  // still waiting to be written.
  fs::rename(temporary, path_, renamed);
  if (renamed) {
    return Error("Profieljournal kon niet worden vervangen");
  }
  file->kept();
  // The rename itself reaches the disk with the folder; a failure here leaves the new file
  // in place, which a later save writes again.
  (void)morvel_base::files::sync_folder(folder);
  return {};
}

Result<void> Store::replace(Entries entries) {
  // The new entries go in first because save() writes entries_. The old ones are held until the
  // outcome is known and go back on failure, so memory does not run ahead of the file.
  Entries previous = std::exchange(entries_, std::move(entries));
  const Result<void> saved = save();
  if (!saved.has_value()) {
    entries_ = std::move(previous);
  }
  return saved;
}

Result<bool> Store::merge(Entry entry) {
  if (!valid_entry(entry)) {
    return Error("Profieljournalbericht ongeldig");
  }
  // merge_entry may stop halfway and check_limits may refuse the result. Both work on this copy,
  // so an early return leaves entries_ as it was.
  Entries working = entries_;
  // Stays true for an entry with a new key, which is a change by itself; for a known key
  // merge_entry gives the answer.
  bool changed = true;
  Key key{entry.namespace_, entry.member};
  if (const auto found = working.find(key); found != working.end()) {
    changed = TRY(merge_entry(found->second, std::move(entry)));
  } else {
    working.emplace(std::move(key), std::move(entry));
  }
  TRY(check_limits(working));
  // Without a change nothing is written, so receiving the same entry again does not cost a save.
  if (changed) {
    TRY(replace(std::move(working)));
  }
  return changed;
}

}  // namespace morvel_peer::member_profiles
