/*
 * Reads and writes the gateway's small JSON files and derives the band from the peer file. Text
 * read from disk passes a size limit, a JSON parse and field checks before a struct is built. In
 * the other direction settings_text and endpoint_text only produce text, which the caller hands to
 * save. Damaged settings are reported with an error, whereas a bad peer file simply means no band.
 */
#include "network/src/gateway_files.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"

namespace morvel_network::gateway {
namespace {

using morvel_base::Error;
namespace bj = boost::json;
namespace fs = std::filesystem;

// The order matters: read_settings fetches the fields by their index here, 0 for "enabled" and 1
// for "id".
constexpr std::string_view kSettingsFields[] = {"enabled", "id"};

// A key that passes has 64 hexadecimal digits, which band_from_file relies on when it dereferences
// hex_digit without checking.
bool is_hex_key(const std::string& key) {
  if (key.size() != 64) {
    return false;
  }
  bool all_zero = true;
  for (const char c : key) {
    if (!morvel_base::text::hex_digit(c).has_value()) {
      return false;
    }
    all_zero = all_zero && c == '0';
  }
  return !all_zero;
}

// Cuts between scalars and never inside one, so a multi-byte character is kept whole or dropped. A
// shorter text comes back complete.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    (void)morvel_base::text::next_scalar(text, pos);
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

// The band's name is left out, so renaming a band does not make it a different one to the gateway
// loop.
BandContext BandContext::of(const Band& band) {
  return BandContext{band.group, morvel_base::sha256::digest(band.key)};
}

Result<std::optional<Settings>> read_settings(const fs::path& dir) {
  Result<std::optional<std::string>> read =
      morvel_base::files::read_file_if_exists(dir / kSettingsFile, kMaxSettingsBytes);
  if (!read.has_value()) {
    if (read.error() == morvel_base::files::kTooLarge) {
      return Error(kSettingsTooLarge);
    }
    return Error(kSettingsUnreadable);
  }
  // A missing file is a success holding an empty optional, which keeps a first start apart from a
  // file that cannot be read.
  if (!read->has_value()) {
    return std::optional<Settings>();
  }
  Result<bj::value> json = morvel_base::json::parse(**read, kMaxSettingsBytes);
  if (!json.has_value()) {
    return Error(kSettingsDamaged);
  }
  Result<morvel_base::record::Fields> fields =
      morvel_base::record::Fields::read(*json, kSettingsFields, {});
  if (!fields.has_value()) {
    return Error(kSettingsDamaged);
  }
  Result<bool> enabled = fields->boolean(0);
  Result<std::string> id = fields->text(1);
  if (!enabled.has_value() || !id.has_value()) {
    return Error(kSettingsDamaged);
  }
  // Checked last, so the identity error means that the record itself was well formed.
  if (!morvel_base::uuid::is_uuid(*id)) {
    return Error(kIdentityInvalid);
  }
  return std::optional<Settings>(Settings{*enabled, std::move(id).value()});
}

Settings fresh_settings() { return Settings{false, morvel_base::uuid::new_v4()}; }

// Writes the two fields that read_settings expects; a field added to one must be added to the
// other.
std::string settings_text(const Settings& settings) {
  bj::object object;
  object["enabled"] = settings.enabled;
  object["id"] = settings.id;
  return morvel_base::json::record_text(object);
}

// Checks nothing itself: read_endpoint later refuses a port under 1024 or a password that is not
// 64 hexadecimal characters.
std::string endpoint_text(std::string_view password, std::uint16_t port) {
  bj::object object;
  object["password"] = password;
  object["port"] = port;
  return morvel_base::json::record_text(object);
}

std::optional<Band> band_from_file(const fs::path& dir) {
  Result<std::string> read = morvel_base::files::read_file(dir / kPeerFile, kMaxPeerBytes);
  if (!read.has_value()) {
    return std::nullopt;
  }
  Result<bj::value> json = morvel_base::json::parse(*read, kMaxPeerBytes);
  if (!json.has_value() || !json->is_object()) {
    return std::nullopt;
  }
  const bj::object& object = json->get_object();
  const bj::value* key = object.if_contains("key");
  if (key == nullptr || !key->is_string()) {
    return std::nullopt;
  }
  const std::string key_text(key->get_string());
  if (!is_hex_key(key_text)) {
    return std::nullopt;
  }
  Band band;
  // Two digits make one byte, the high one first: "a5" gives 10 * 16 + 5 = 165.
  for (std::size_t i = 0; i < band.key.size(); ++i) {
    band.key[i] = static_cast<std::uint8_t>(*morvel_base::text::hex_digit(key_text[2 * i]) * 16 +
                                            *morvel_base::text::hex_digit(key_text[2 * i + 1]));
  }
  // Hashes the label and the key as text, 17 + 64 = 81 bytes, not the decoded 32 bytes. Hashing
  // anything else would put this device in another group than the rest of its band.
  band.group = morvel_base::sha256::hex(std::string(kGroupLabel) + key_text);
  // The name is optional: a missing one or one that is not a string gives the default and does not
  // cost the band.
  const bj::value* name = object.if_contains("name");
  band.name = name != nullptr && name->is_string()
                  ? first_scalars(name->get_string(), kMaxBandNameScalars)
                  : std::string(kDefaultBandName);
  return band;
}

Result<void> save(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  // A bare file name such as "gateway.json" has no parent path and is refused.
  if (folder.empty()) {
    return Error("Appopslag ontbreekt");
  }
  std::error_code failure;
  // The error code is tested and not the return value, which is also false when the folder already
  // exists.
  fs::create_directories(folder, failure);
  if (failure) {
    return Error("Appopslag niet beschikbaar");
  }
  // Stays in the target's folder and takes its stem, so "gateway.json" goes through "gateway.new".
  fs::path temporary = path;
  temporary.replace_extension("new");
  // The temporary name is unlinked and made afresh with mode 0600, so a leftover of a wider
  // mode can never pass its mode on to the file that holds the proxy password.
  if (!morvel_base::files::write_atomically_via(path, temporary, bytes,
                                                morvel_base::files::Privacy::Private)) {
    return Error("Bruginstellingen niet schrijfbaar");
  }
  return {};
}

Result<fs::path> set_aside_settings(const fs::path& dir) {
  const fs::path aside =
      dir / ("gateway.beschadigd-" + std::to_string(morvel_base::clock::wall_millis()) + ".json");
  std::error_code failure;
  // The rename keeps the damaged content for inspection, and read_settings then finds no file.
  fs::rename(dir / kSettingsFile, aside, failure);
  if (failure) {
    return Error("Bruginstellingen niet opgeslagen");
  }
  return aside;
}

}  // namespace morvel_network::gateway
