// Size-limited reading and crash-safe replacing of whole files. Owns no state; each call
// opens and closes its own descriptors. Failures of the operating system come back as its
// own text, "<description> (os error N)", for the caller to pass on or replace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_base::files {

// Private: mode 0600, for keys and personal data. Shared: 0644, narrowed by the umask.
enum class Privacy { Shared, Private };

// Whether an atomic write waits for its rename to reach the disk (an fsync of the folder).
// Without it a crash may leave an earlier complete version of the file in place of the new one,
// never a mix: Skip is only for a caller that has shown every such earlier version to be as
// safe a starting point after a crash as the new one.
enum class FolderSync { Wait, Skip };

// What write_atomically_via does with a file that already has the temporary name: unlinks it
// (Replace), or fails with EEXIST and leaves it alone (Refuse), for a writer whose temporary
// names are unique to it and that must never take over a name another writer holds.
enum class Leftover { Replace, Refuse };

// The error read_file() gives for a file larger than its limit.
inline constexpr std::string_view kTooLarge = "Het bestand is groter dan toegestaan";

// The error of the reading calls for a name that holds something other than a regular file
// or a folder: a named pipe, a device or a socket, which is never opened and waited on.
inline constexpr std::string_view kNotAFile = "Dit is geen gewoon bestand";

// The system's description of `errnum` followed by its number, as in
// "No such file or directory (os error 2)". Thread-safe.
std::string os_error_text(int errnum);

// The whole contents of the file at `path` (links followed). Refuses, with kTooLarge and
// without reading, a file whose size is over `max_bytes`; and if the file grows while it is
// read, stops after max_bytes + 1 bytes and refuses it the same way. A file of exactly
// `max_bytes` bytes is read. A named pipe, device or socket is refused at once with
// kNotAFile, never waited on. Other failures (missing, no permission, a folder) are
// os_error_text(). Thread-safe.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// As read_file(), but nullopt when there is no file at `path` (ENOENT) and only then;
// every other failure, a missing permission or a file where a folder should be among
// them, is an error. Thread-safe.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

// Replaces `target` with `contents` so that readers see the old file or the new one, never
// a mix, even after a crash: first removes what earlier writers of `target` left behind
// (remove_stale_temporaries), then writes a fresh temporary file (".<target name>.<16 hex
// digits>") in the same folder, created exclusively and never through a link, with the mode
// `privacy` asks for, and locked (flock) until it is renamed or removed; fsyncs it, renames
// it over `target`, then fsyncs the folder. A link at `target`
// is replaced by the file, never followed. On failure before the rename the temporary file
// is gone, `target` is untouched, and the error is os_error_text(). If only the final
// fsync of the folder fails, `target` already holds `contents` but may not survive a crash;
// that is reported as an error too (unless the file system can't sync folders at all,
// EINVAL, which counts as success). Thread-safe; concurrent writers of one target each
// succeed and the last rename wins.
Result<void> write_atomically(const std::filesystem::path& target, std::string_view contents,
                              Privacy privacy);

// As write_atomically(), but through the temporary file `temporary`, a fixed name in the same
// folder as `target`, for files whose format names its temporary file: whatever has that name
// now (a leftover of an earlier write, a link, another file's hard link) is unlinked, never
// opened, and a fresh file is created exclusively in its place, so nothing is ever written
// through a link or into another file. No stale temporaries are looked for and no lock is
// taken: one writer at a time per target (the caller's lock) is a precondition. Refuses,
// before touching anything, a `temporary` in another folder or equal to `target` (EINVAL) and
// names that are no file (EISDIR). On failure before the rename the temporary file is gone and
// `target` is untouched; errors are os_error_text(), the final fsync of the folder as above.
// FolderSync::Skip leaves out that final fsync (see FolderSync); Leftover::Refuse keeps
// whatever has the name and fails instead (see Leftover).
Result<void> write_atomically_via(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary, std::string_view contents,
                                  Privacy privacy, FolderSync folder_sync = FolderSync::Wait,
                                  Leftover leftover = Leftover::Replace);

// Writes `contents` as a fresh file at `path` and flushes it to disk before it returns, for a
// caller that then moves it into place with renames of its own: whatever has that name now is
// unlinked, never opened, and the file is created exclusively with the mode `privacy` asks
// for. On failure the new file is gone; the error is os_error_text(). Thread-safe.
Result<void> write_flushed(const std::filesystem::path& path, std::string_view contents,
                           Privacy privacy);

// Creates the missing folders of `folder`, outermost first, each with mode 0700 (narrowed by
// the umask), for folders that will hold keys or personal data; folders that already exist
// keep their mode. Fails with os_error_text() on the first folder that can't be made (a file
// in the way, no permission); the folders made before it stay. Thread-safe.
Result<void> make_private_folders(const std::filesystem::path& folder);

// Removes the temporary files of write_atomically for `target` whose writer was killed:
// regular files of this user (never links) named as above that no live writer holds locked;
// an empty one created in the last few seconds is left alone, as its writer may not have
// locked it yet. Other files are never touched. Best effort: failures are ignored.
// Thread-safe.
void remove_stale_temporaries(const std::filesystem::path& target);
// The same for a writer that names its temporary files itself: the files in `folder` named
// `prefix`, at least one character, then `suffix`. Such a writer must hold each of its
// temporary files locked (flock) from its creation until it is renamed or removed, as
// write_atomically does; a file nobody holds is taken for a killed writer's.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                              std::string_view suffix);

}  // namespace morvel_base::files
