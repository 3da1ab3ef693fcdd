/*
 * Carries a library bundle and a single entry to and from JSON. Writing puts out every field, set
 * or not. Reading goes through record::Fields with the strict shape and then, for the records of a
 * bundle, through each type's own from_json; the first failure ends it, so no half-filled result
 * is handed out. A failure inside a bundled record is answered as an invalid bundle field, which
 * tells the caller the list but not the element. Nothing here compares the heads with the records
 * beside them.
 */
#include "core/src/library_import.h"

#include <string_view>
#include <utility>

#include "base/src/record.h"
#include "core/src/body.h"

namespace morvel_show_core::library_import {
namespace {

namespace bj = boost::json;
using morvel_base::record::optional_json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr record::Shape kStrict{record::UnknownKeys::Refuse, record::ArrayLength::Exact};

// Every element of `list` read by `Record::from_json`; `name` is the list's field.
template <typename Record>
Result<std::vector<Record>> read_list(const bj::array& list, std::string_view name) {
  std::vector<Record> records;
  records.reserve(list.size());
  for (const bj::value& element : list) {
    Result<Record> read = Record::from_json(element);
    if (!read.has_value()) {
      // The element's own error is dropped for the name of the list, and the records read so far
      // go with it.
      return record::invalid_field(name);
    }
    records.push_back(std::move(read).value());
  }
  return records;
}

// The list is a pointer into the JSON being read, so that JSON must stay alive during the call;
// the records are built before it returns.
template <typename Record>
Result<std::vector<Record>> required_list(const record::Fields& fields, std::size_t index) {
  const bj::array* list = TRY(fields.array(index));
  return read_list<Record>(*list, fields.name(index));
}

// Keeps the order of `records`, so a list that is written and read again comes back in the same
// order.
template <typename Record>
bj::array list_json(const std::vector<Record>& records) {
  bj::array list;
  list.reserve(records.size());
  for (const Record& item : records) {
    list.push_back(item.to_json());
  }
  return list;
}

}  // namespace

bj::value Bundle::to_json() const {
  bj::object object;
  object.emplace("songs", list_json(songs));
  object.emplace("sets", list_json(sets));
  object.emplace("presets", list_json(presets));
  object.emplace("devices", list_json(devices));
  object.emplace("source_layouts", list_json(source_layouts));
  // Without a profile the key is still written, with null, so an object from here has all seven
  // keys.
  object.emplace("local_profile",
                 local_profile.has_value() ? local_profile->to_json() : bj::value(nullptr));
  object.emplace("heads", body::heads_json(heads));
  return object;
}

Result<Bundle> Bundle::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {
      "songs", "sets", "presets", "devices", "source_layouts", "local_profile", "heads"};
  // The enumerators index kFields and must follow its order. A slip between two lists would hand
  // one kind of record to the other's reader.
  enum Field : std::size_t {
    kSongs,
    kSets,
    kPresets,
    kDevices,
    kSourceLayouts,
    kLocalProfile,
    kHeads
  };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  Bundle bundle;
  bundle.songs = TRY(required_list<Song>(fields, kSongs));
  bundle.sets = TRY(required_list<Setlist>(fields, kSets));
  bundle.presets = TRY(required_list<midi::Preset>(fields, kPresets));
  bundle.devices = TRY(required_list<midi::Device>(fields, kDevices));
  // Absent means no layouts; null is no list and is refused like any other wrong type.
  if (fields.find(kSourceLayouts) != nullptr) {
    bundle.source_layouts = TRY(required_list<SourceLayout>(fields, kSourceLayouts));
  }
  // `find` is dereferenced only after `absent` has answered false. A profile that is present but
  // unreadable fails the whole bundle and is not treated as missing.
  if (!fields.absent(kLocalProfile)) {
    Result<device_controls::LocalProfile> profile =
        device_controls::LocalProfile::from_json(*fields.find(kLocalProfile));
    if (!profile.has_value()) {
      return record::invalid_field(fields.name(kLocalProfile));
    }
    bundle.local_profile = std::move(profile).value();
  }
  const bj::object* heads = TRY(fields.object(kHeads));
  // heads_by_item answers nothing for an object it cannot read, without a reason, so the failure
  // names just the field.
  std::optional<Heads> read = body::heads_by_item(*heads);
  if (!read.has_value()) {
    return record::invalid_field(fields.name(kHeads));
  }
  bundle.heads = std::move(*read);
  return bundle;
}

bj::value Entry::to_json() const {
  bj::object object;
  object.emplace("title", title);
  object.emplace("artist", optional_json(artist));
  object.emplace("lyrics", optional_json(lyrics));
  return object;
}

Result<Entry> Entry::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"title", "artist", "lyrics"};
  enum Field : std::size_t { kTitle, kArtist, kLyrics };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, kStrict));
  Entry entry;
  // The title must be present as a text, but its length and characters are not checked here, so an
  // empty one passes; artist and lyrics may be unset.
  entry.title = TRY(fields.text(kTitle));
  entry.artist = TRY(fields.optional_text(kArtist));
  entry.lyrics = TRY(fields.optional_text(kLyrics));
  return entry;
}

}  // namespace morvel_show_core::library_import
