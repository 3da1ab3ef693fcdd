// The gateway's own files and what it reads of the peer link's: the settings `gateway.json`
// (sharing switch and identity), the endpoint `gateway-client.json` (the local proxy's port
// and password), the band as `peer.json` holds it, and `save`, the write every gateway file
// goes through. Owns no state; every function is thread-safe.
//
//   const std::optional<Settings> settings = TRY(read_settings(dir));
//   TRY(save(dir / kSettingsFile, settings_text(*settings)));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "base/src/sha256.h"

namespace morvel_network::gateway {

using morvel_base::Result;

inline constexpr std::string_view kSettingsFile = "gateway.json";
inline constexpr std::string_view kEndpointFile = "gateway-client.json";
inline constexpr std::string_view kMeterFile = "gateway-meter.json";
inline constexpr std::string_view kPeerFile = "peer.json";

inline constexpr std::size_t kMaxSettingsBytes = 1024;
inline constexpr std::size_t kMaxPeerBytes = 65'536;
// The name of a band whose peer settings give none.
inline constexpr std::string_view kDefaultBandName = "Bandbrug";
inline constexpr std::size_t kMaxBandNameScalars = 40;
// Mixed into every band's discovery group; the same on every device of a band.
inline constexpr std::string_view kGroupLabel = "morvel-gateway-1:";
static_assert(kGroupLabel.size() == 17);

// The sentences of reading the settings at installation.
inline constexpr std::string_view kSettingsUnreadable = "Bruginstellingen niet leesbaar";
inline constexpr std::string_view kSettingsTooLarge = "Bruginstellingen te groot";
inline constexpr std::string_view kSettingsDamaged = "Bruginstellingen beschadigd";
inline constexpr std::string_view kIdentityInvalid = "Brugidentiteit ongeldig";

// `gateway.json`: the sharing switch and the gateway's identity (a UUID text).
struct Settings {
  bool enabled = false;
  std::string id;
};

// The band as the gateway sees it.
struct Band {
  std::string group;  // 64 lowercase hexadecimal characters.
  std::string name;   // At most 40 scalar values.
  std::array<std::uint8_t, 32> key{};
};

// What bands are compared by: the group and the SHA-256 of the key.
struct BandContext {
  std::string group;
  morvel_base::sha256::Digest key_digest{};
  static BandContext of(const Band& band);
  friend bool operator==(const BandContext&, const BandContext&) = default;
};

// Reads `dir`/gateway.json: nullopt when there is none; kSettingsUnreadable,
// kSettingsTooLarge (over 1024 bytes), kSettingsDamaged (not exactly the two keys, as an
// object or a two-element array) or kIdentityInvalid (an "id" that is no UUID).
Result<std::optional<Settings>> read_settings(const std::filesystem::path& dir);
// The settings with a fresh version 4 identity and sharing off.
Settings fresh_settings();
// Compact JSON, "enabled" then "id".
std::string settings_text(const Settings& settings);
// Compact JSON of the endpoint file, "password" then "port".
std::string endpoint_text(std::string_view password, std::uint16_t port);

// The band of `dir`/peer.json, or nullopt for a missing, unreadable, oversized (over
// 65,536 bytes) or unparsable file and for a "key" that is not 64 hexadecimal characters
// or is all zeros. Never writes.
std::optional<Band> band_from_file(const std::filesystem::path& dir);

// Replaces `path` with `bytes` through `path` with the extension "new", mode 0600; a
// leftover temporary file is removed first, never written through. "Appopslag ontbreekt"
// for a path without a folder, "Appopslag niet beschikbaar" when the folder cannot be made,
// "Bruginstellingen niet schrijfbaar" when the write fails.
Result<void> save(const std::filesystem::path& path, std::string_view bytes);

// Moves a damaged `dir`/gateway.json aside, to a name holding "beschadigd" and the wall
// clock in milliseconds, so that the next installation starts with fresh settings. Fails
// with "Bruginstellingen niet opgeslagen" when the rename fails.
Result<std::filesystem::path> set_aside_settings(const std::filesystem::path& dir);

}  // namespace morvel_network::gateway
