// The link between this device and the online library: the record `Config`, the device code
// the user pastes, and `cloud.json` with its one reader (for the cloud service and every other
// reader of the file) and its save. Owns no state; the files are touched only by the calls.
//
//   const Config linked = TRY(Config::from_code(pasted));
//   TRY(config::save(data_dir / "cloud.json", linked, damaged));
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_cloud {

using morvel_base::Result;

struct Config {
  bool enabled = false;
  std::optional<std::string> origin;
  std::optional<std::string> token;  // The sync token: the bearer of every request.

  // A token is stored.
  bool configured() const { return token.has_value(); }

  // Valid: unlinked and off, or linked to the service origin with a token of the sync-token
  // form (enabled or not). Refuses with the origin sentence or the token sentence.
  static Result<void> validate(const Config& config);
  // "morvel-cloud-1|<origin>|<token>", trimmed of white space at both ends: the linked,
  // enabled configuration, validated. "Plak de volledige online apparaatcode" for another
  // shape, else validate's refusal.
  static Result<Config> from_code(std::string_view code);

  bool operator==(const Config&) const = default;
};

namespace config {

inline constexpr std::size_t kMaxFile = 2048;
inline constexpr std::string_view kDamagedTail =
    "; lokale bibliotheek blijft beschikbaar. Koppel opnieuw om te herstellen.";

// The sentences of validate.
std::string origin_sentence();
std::string token_sentence();

// The compact text of `config`: {"enabled":…,"origin":…,"token":…}, null for an absent text.
std::string to_text(const Config& config);
// Reads the text of cloud.json: an object with "enabled" and optionally "origin" and
// "token" (null counts as absent), or an array of the three; nothing else. Does not validate.
Result<Config> from_text(std::string_view text);

// What the loading at start found.
struct Loaded {
  Config config;         // The unlinked configuration unless the file was usable.
  std::string error;     // The status error; empty when there is none.
  bool damaged = false;  // The file exists but was not usable.
};

// The one reader of cloud.json at `path`: no file gives the unlinked configuration; a file
// that is not a regular file of at most kMaxFile bytes, cannot be read, does not read as a
// configuration or is invalid gives the unlinked configuration, `damaged` and its sentence
// followed by kDamagedTail. Never fails. Thread-safe.
Loaded load(const std::filesystem::path& path);

// Replaces cloud.json at `path` with `config` through its temporary file (cloud.tmp), both
// private (0600) from their creation. With `damaged` the old file is first moved aside as
// "cloud.beschadigd-<uuid>.json" (narrowed to 0600), and moved back when the write fails;
// a damaged file that is gone meanwhile needs no moving aside. Sentences: "Opslagmap
// ontbreekt", "Opslagmap niet beschikbaar", "Oude online instellingen kunnen niet worden
// bewaard" (something other than a file stands there), "Oude online instellingen konden
// niet worden bewaard", "Online instellingen konden niet worden opgeslagen". One saver at a
// time per path (the caller's lock).
Result<void> save(const std::filesystem::path& path, const Config& config, bool damaged);

}  // namespace config
}  // namespace morvel_cloud
