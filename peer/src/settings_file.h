// peer.json on disk: the load at start with its notices, and the replacement of the file
// through peer.tmp with the set-aside of a damaged file. Every file this writes (peer.json,
// peer.tmp, a set-aside copy) holds the band key and has mode 0600. Owns no state; the caller
// serialises writes (the peer service's state lock).
#pragma once

#include <filesystem>
#include <string>

#include "base/src/result.h"
#include "peer/src/config.h"

namespace morvel_peer::settings_file {

using morvel_base::Result;

// What the service starts from.
struct Loaded {
  config::Config config;  // The file's record, or the defaults.
  bool exists = false;    // Something was found at the path.
  bool damaged = false;   // It exists but could not be used.
  std::string error;      // The notice for the status; empty unless damaged.
};

// The tail of every load notice.
inline constexpr std::string_view kDamagedTail =
    "; bibliotheek blijft beschikbaar. Koppel opnieuw om te herstellen.";

// Reads `path`: defaults without notice when nothing is there; the defaults, `damaged` and the
// notice (the failure sentence followed by kDamagedTail) when it is no regular file, larger
// than config::kMaxFile, unreadable, not the record's JSON or against its rules. The file
// itself is never touched.
Loaded load(const std::filesystem::path& path);

// The temporary file of a save: `path` with the extension "tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Checks that `path` can take a new file (not a folder or other non-file: "Netwerkinstellingen
// zijn geen bestand"), that its folder exists or can be made ("Opslagmap ontbreekt",
// "Opslagmap niet bereikbaar").
Result<void> prepare(const std::filesystem::path& path);

// Replaces `path` with `text` through temporary_path(path): written, flushed to disk and
// renamed. With `set_aside_damaged` the file now at `path` is first moved to
// "peer.beschadigd-<new uuid>.json" beside it (mode 0600), and moved back when the new file
// cannot be put in place. Sentences: "Oude netwerkgegevens kunnen niet worden veiliggesteld",
// "Oude netwerkgegevens konden niet worden bewaard", "Netwerkinstellingen konden niet worden
// opgeslagen".
Result<void> replace(const std::filesystem::path& path, std::string_view text,
                     bool set_aside_damaged);

}  // namespace morvel_peer::settings_file
