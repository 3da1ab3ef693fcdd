/*
 * Turns a pasted device code or the stored JSON into a Config, and writes a Config back to disk.
 * from_code and load both end in validate, so a linked configuration from either has passed the
 * same check; from_text looks at the shape alone. load folds its failures into a Loaded with the
 * damaged flag set, and save takes such a flag to keep the old file under another name before it
 * writes. The calls share no memory, only the file at the path they are given.
 */
#include "cloud/src/config.h"

#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "cloud/src/origin.h"

namespace morvel_cloud {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace files = morvel_base::files;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kLabel = "morvel-cloud-1";
constexpr std::string_view kFields[] = {"enabled", "origin", "token"};
// The 14 characters of kTokenPrefix and 64 hexadecimal digits: 14 + 64 = 78.
constexpr std::size_t kTokenSize = 78;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The size and the prefix are tested first, so the loop sees exactly the 64 characters after the
// prefix. Upper-case digits are refused.
bool is_sync_token(std::string_view token) {
  if (token.size() != kTokenSize || !token.starts_with(kTokenPrefix)) {
    return false;
  }
  for (const char c : token.substr(kTokenPrefix.size())) {
    if (!lower_hex(c)) {
      return false;
    }
  }
  return true;
}

// Leaves `config` at its defaults, so a caller that ignores the flag still gets an unlinked,
// disabled configuration.
config::Loaded damaged(std::string_view sentence) {
  config::Loaded loaded;
  loaded.damaged = true;
  loaded.error = std::string(sentence) + std::string(config::kDamagedTail);
  return loaded;
}

// Moves the damaged file aside; none when it is gone already (removed by hand), as there is
// nothing left to keep.
Result<std::optional<fs::path>> set_aside(const fs::path& path) {
  std::error_code error;
  // Does not follow a link: a symbolic link at `path` is no regular file and is refused below
  // instead of being moved. Absence is tested before `error`, because the library may report a
  // missing file through both.
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) {
    return std::optional<fs::path>();
  }
  if (error || !fs::is_regular_file(status)) {
    return Error("Oude online instellingen kunnen niet worden bewaard");
  }
  // The fresh UUID gives each damaged file its own name; a fixed name would let the rename replace
  // one kept earlier.
  const fs::path aside =
      path.parent_path() / ("cloud.beschadigd-" + morvel_base::uuid::new_v4() + ".json");
  // The old file may hold a token and may have been written readable to others.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, error);
  // When narrowing the permissions fails the rename is skipped, so the old file stays where it was
  // and save stops before writing.
  if (!error) {
    fs::rename(path, aside, error);
  }
  if (error) {
    return Error("Oude online instellingen konden niet worden bewaard");
  }
  return std::optional<fs::path>(aside);
}

}  // namespace

// A token or the enabled flag without an origin is refused, and so is an origin without a token.
// Both get the origin sentence; the token sentence is left for a token that is present but
// malformed. The origin is compared exactly, so one with a slash at its end is refused.
Result<void> Config::validate(const Config& config) {
  if (!config.origin.has_value()) {
    if (!config.token.has_value() && !config.enabled) {
      return {};
    }
    return Error(config::origin_sentence());
  }
  if (!config.token.has_value() || *config.origin != kServiceOrigin) {
    return Error(config::origin_sentence());
  }
  if (!is_sync_token(*config.token)) {
    return Error(config::token_sentence());
  }
  return {};
}

Result<Config> Config::from_code(std::string_view code) {
  const std::string_view trimmed = morvel_base::text::trim(code);
  const std::vector<std::string_view> pieces = morvel_base::text::split(trimmed, '|');
  // The count is tested before pieces[0] is read. A further '|' inside the token gives four pieces
  // and is refused as an incomplete code.
  if (pieces.size() != 3 || pieces[0] != kLabel) {
    return Error("Plak de volledige online apparaatcode");
  }
  Config config{true, std::string(pieces[1]), std::string(pieces[2])};
  TRY(validate(config));
  return config;
}

namespace config {

std::string origin_sentence() {
  return "Gebruik een apparaatcode van " + std::string(kServiceOrigin) + "/bandagenda/app";
}

std::string token_sentence() {
  return "Plak de volledige apparaatcode van " + std::string(kServiceHost);
}

std::string to_text(const Config& config) {
  bj::object object;
  object["enabled"] = config.enabled;
  object["origin"] = config.origin.has_value() ? bj::value(*config.origin) : bj::value(nullptr);
  object["token"] = config.token.has_value() ? bj::value(*config.token) : bj::value(nullptr);
  return morvel_base::json::record_text(object);
}

// The numbers 0, 1 and 2 are positions in kFields, so the table and these calls have to change
// together.
Result<Config> from_text(std::string_view text) {
  const bj::value json = TRY(morvel_base::json::parse(text, kMaxFile));
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Config config;
  config.enabled = TRY(fields.boolean(0));
  config.origin = TRY(fields.optional_text(1));
  config.token = TRY(fields.optional_text(2));
  return config;
}

Loaded load(const fs::path& path) {
  std::error_code error;
  // Asks about the entry itself, so a link whose target is gone counts as present and ends as
  // damaged below, not as unlinked.
  if (!fs::exists(fs::symlink_status(path, error))) {
    return Loaded{};
  }
  const fs::file_status status = fs::status(path, error);
  if (error) {
    return damaged("Online instellingen niet leesbaar");
  }
  // The size is asked of a regular file alone. The 0 given to anything else does not let it
  // through, as the next test looks at the type again.
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
  if (!fs::is_regular_file(status) || error || size > kMaxFile) {
    return damaged("Online instellingen zijn ongeldig of te groot");
  }
  // The limit is applied again here, since the file can grow between the size check and the read.
  const Result<std::string> text = files::read_file(path, kMaxFile);
  if (!text.has_value()) {
    return damaged(text.error() == files::kTooLarge
                       ? "Online instellingen zijn ongeldig of te groot"
                       : "Online instellingen niet leesbaar");
  }
  Result<Config> parsed = from_text(*text);
  if (!parsed.has_value()) {
    return damaged("Online instellingen beschadigd");
  }
  if (const Result<void> valid = Config::validate(*parsed); !valid.has_value()) {
    return damaged(valid.error());
  }
  Loaded loaded;
  loaded.config = std::move(parsed).value();
  return loaded;
}

// Writes `config` without validating it; an invalid one would come back from the next load as
// damaged.
Result<void> save(const fs::path& path, const Config& config, bool damaged) {
  const fs::path folder = path.parent_path();
  // A bare file name such as "cloud.json" has no parent path and is refused, so nothing lands in
  // the working directory.
  if (folder.empty()) {
    return Error("Opslagmap ontbreekt");
  }
  if (!files::make_private_folders(folder).has_value()) {
    return Error("Opslagmap niet beschikbaar");
  }
  const std::string text = to_text(config);
  std::optional<fs::path> aside;
  if (damaged) {
    aside = TRY(set_aside(path));
  }
  fs::path temporary = path;
  temporary.replace_extension("tmp");
  if (!files::write_atomically_via(path, temporary, text, files::Privacy::Private).has_value()) {
    // Puts the damaged file back, so that the next load reports it again instead of finding no
    // file and answering unlinked. If this rename fails too, the file stays under its new name and
    // the caller still gets the save's failure.
    if (aside.has_value()) {
      std::error_code ignored;
      fs::rename(*aside, path, ignored);
    }
    return Error("Online instellingen konden niet worden opgeslagen");
  }
  return {};
}

}  // namespace config
}  // namespace morvel_cloud
