// "sync/import_text": the text of another device's library store, exactly as the user hands
// it over (any bytes, a byte order mark allowed). The import either saves so that the library
// reopens to the same state, or refuses and leaves the library file byte for byte as it was;
// importing it again changes nothing; and what a library exports after an accepted import, a
// fresh library imports in turn.
//
// Every revision id is the hash of its content, so a mutated store text hardly ever gets past
// the store's own check. An input that is a JSON array is therefore read as an edit script
// instead, [[device, key, value], ...] with device 0 or 1 and null for a deletion: each device
// writes its edits into its own fresh store on its own heads, and the text of the two stores
// merged is imported. So the record checks and the joining of conflicting versions are reached
// with fuzzed values behind valid hashes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "core/src/data.h"
#include "core/src/sync.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace bj = boost::json;
namespace sync = morvel_show_core::sync;
using morvel_fuzz::require;

constexpr std::string_view kActors[] = {"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                        "0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d"};
constexpr std::size_t kMaxScriptBytes = 256 * 1024;

// The store text an edit script writes, or nothing when `input` is no edit script. Edits the
// store refuses are left out.
std::optional<std::string> scripted_store(std::string_view input) {
  if (input.empty() || input.front() != '[') {
    return std::nullopt;
  }
  const morvel_base::Result<bj::value> script = morvel_base::json::parse(input, kMaxScriptBytes);
  if (!script.has_value() || !script->is_array()) {
    return std::nullopt;
  }
  sync::Store stores[] = {sync::Store::create(std::string(morvel_show_core::kFreshLibraryId)),
                          sync::Store::create(std::string(morvel_show_core::kFreshLibraryId))};
  for (const bj::value& edit : script->get_array()) {
    const bj::array* fields = edit.if_array();
    if (fields == nullptr || fields->size() != 3 || !(*fields)[0].is_int64() ||
        !(*fields)[1].is_string()) {
      continue;
    }
    const std::int64_t device = (*fields)[0].get_int64();
    if (device != 0 && device != 1) {
      continue;
    }
    sync::Store& store = stores[device];
    const std::string_view key = (*fields)[1].get_string();
    std::optional<bj::value> value;
    if (!(*fields)[2].is_null()) {
      value = (*fields)[2];
    }
    static_cast<void>(store.edit(key, kActors[device], std::move(value), store.heads(key)));
  }
  static_cast<void>(stores[0].merge(stores[1]));
  return stores[0].to_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const morvel_fuzz::FixedWorld world(3);  // The script's edit clocks, too, come from it.
  const std::string text = scripted_store(input).value_or(std::string(input));
  std::string exported;
  {
    morvel_fuzz::Library library;
    bj::object body;
    body["text"] = text;
    const morvel_base::Result<bj::value> imported =
        morvel_fuzz::check_action(library.controller(), "sync/import_text", body);
    if (!imported.has_value()) {
      return 0;
    }
    // The same text once more adds nothing: the library stays as the first import left it.
    const bj::value first = morvel_fuzz::state_of(library.controller().data());
    const morvel_base::Result<bj::value> repeated =
        morvel_fuzz::check_action(library.controller(), "sync/import_text", body);
    require(repeated.has_value(), "the same text imported twice is refused the second time",
            morvel_fuzz::outcome(repeated));
    require(morvel_base::json::equal(morvel_fuzz::state_of(library.controller().data()), first),
            "the same text imported twice changed the library the second time");
    const morvel_base::Result<bj::value> exported_text =
        library.controller().api("sync/export_text", bj::object());
    require(exported_text.has_value() && exported_text->is_string(),
            "an imported library does not export");
    exported = std::string(exported_text->get_string());
  }
  morvel_fuzz::Library other(2);  // Another device: its own actor id.
  bj::object body;
  body["text"] = exported;
  const morvel_base::Result<bj::value> again =
      morvel_fuzz::check_action(other.controller(), "sync/import_text", body);
  require(again.has_value(), "a fresh library refuses what another library exported",
          morvel_fuzz::outcome(again));
  return 0;
}
