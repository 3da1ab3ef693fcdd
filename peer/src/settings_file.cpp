/*
 * Turns the settings file into a Loaded and puts new text in its place. load() has no error
 * result: whatever goes wrong becomes a Loaded with the default config and a notice. replace()
 * moves the old file aside when asked, then writes through the temporary path, all within the
 * file's own folder. It does not run prepare(), which is a separate call.
 */
#include "peer/src/settings_file.h"

#include <optional>
#include <system_error>
#include <utility>

#include "base/src/files.h"
#include "base/src/uuid.h"

namespace morvel_peer::settings_file {
namespace {

namespace fs = std::filesystem;
namespace files = morvel_base::files;
using morvel_base::Error;

constexpr std::string_view kUnreadable = "Netwerkinstellingen niet leesbaar";
constexpr std::string_view kNotSaved = "Netwerkinstellingen konden niet worden opgeslagen";

Loaded damaged(std::string_view sentence) {
  Loaded loaded;
  loaded.exists = true;
  loaded.damaged = true;
  loaded.error = std::string(sentence) + std::string(kDamagedTail);
  return loaded;
}

// Moves the damaged file at `path` aside; the path it now has.
Result<fs::path> set_aside(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at a link itself, so a symbolic link is refused here; the permissions
  // call below would otherwise change the link's target.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) {
    return Error("Oude netwerkgegevens kunnen niet worden veiliggesteld");
  }
  // The new uuid keeps the rename from replacing a copy set aside earlier.
  const fs::path aside =
      path.parent_path() / ("peer.beschadigd-" + morvel_base::uuid::new_v4() + ".json");
  // The old file may hold a band key, and may come from a version that wrote it readable to
  // others: the copy that stays behind is narrowed first.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, error);
  if (error) {
    return Error("Oude netwerkgegevens konden niet worden bewaard");
  }
  fs::rename(path, aside, error);
  if (error) {
    return Error("Oude netwerkgegevens konden niet worden bewaard");
  }
  return aside;
}

}  // namespace

Loaded load(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    // status() follows links, so a link whose target is gone also reads as not found. Looking at
    // the link itself tells that case, which is damaged, from an empty path, which gives the
    // defaults.
    if (!fs::exists(fs::symlink_status(path, error))) {
      return Loaded{};
    }
    return damaged(kUnreadable);
  }
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
  if (!fs::is_regular_file(status) || error || size > config::kMaxFile) {
    return damaged("Netwerkinstellingen ongeldig of te groot");
  }
  // The file can grow after its size was taken, so the read carries the limit too and its own
  // too-large error gets the same sentence.
  const Result<std::string> text = files::read_file(path, config::kMaxFile);
  if (!text.has_value()) {
    return damaged(text.error() == files::kTooLarge ? "Netwerkinstellingen ongeldig of te groot"
                                                    : kUnreadable);
  }
  Result<config::Config> parsed = config::Config::from_text(*text);
  if (!parsed.has_value()) {
    return damaged("Netwerkinstellingen beschadigd");
  }
  if (const Result<void> valid = parsed->validate(); !valid.has_value()) {
    return damaged(valid.error());
  }
  Loaded loaded;
  loaded.exists = true;
  loaded.config = std::move(parsed).value();
  return loaded;
}

fs::path temporary_path(const fs::path& path) {
  fs::path temporary = path;
  // Only the last extension changes: peer.json gives peer.tmp in the same folder.
  temporary.replace_extension("tmp");
  return temporary;
}

Result<void> prepare(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Nothing at the path passes; a symbolic link fails, even one to a regular file.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return Error("Netwerkinstellingen zijn geen bestand");
  }
  const fs::path folder = path.parent_path();
  // A bare file name such as "peer.json" has an empty parent path.
  if (folder.empty()) {
    return Error("Opslagmap ontbreekt");
  }
  if (!files::make_private_folders(folder).has_value()) {
    return Error("Opslagmap niet bereikbaar");
  }
  return {};
}

Result<void> replace(const fs::path& path, std::string_view text, bool set_aside_damaged) {
  std::optional<fs::path> aside;
  if (set_aside_damaged) {
    aside = TRY(set_aside(path));
  }
  const Result<void> written =
      files::write_atomically_via(path, temporary_path(path), text, files::Privacy::Private);
  if (!written.has_value()) {
    // The result of moving the old file back is ignored: the save has failed either way, and if
    // the move fails too, the old data stays under its set-aside name.
    if (aside.has_value()) {
      std::error_code ignored;
      fs::rename(*aside, path, ignored);
    }
    return Error(kNotSaved);
  }
  return {};
}

}  // namespace morvel_peer::settings_file
