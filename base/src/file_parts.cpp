/*
 * Replaces a file in two renames, target to previous and then temporary to target, after the new
 * contents are written and flushed. Each early return names the step that stopped, and the
 * temporary file's owner removes it on the way out.
 */
#include "base/src/file_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace morvel_base::files {

std::optional<KeepingPreviousFailure> replace_keeping_previous(
    const std::filesystem::path& target, const std::filesystem::path& previous,
    const std::filesystem::path& temporary, std::string_view contents, Privacy privacy) {
  using Step = KeepingPreviousFailure::Step;
  const auto failed = [](Step step, int error) {
    return KeepingPreviousFailure{step, os_error_text(error)};
  };
  Result<HeldTemporary> written = HeldTemporary::create(temporary, privacy);
  if (!written.has_value()) {
    return KeepingPreviousFailure{Step::Write, written.error()};
  }
  if (Result<void> appended = written->write(contents); !appended.has_value()) {
    return KeepingPreviousFailure{Step::Write, appended.error()};
  }
  // Flushed before any rename, so that a crash can't leave the target's name on contents that
  // never reached the disk.
  if (Result<void> flushed = written->flush(); !flushed.has_value()) {
    return KeepingPreviousFailure{Step::Flush, flushed.error()};
  }
  struct stat seen {};
  // lstat looks at the name itself, so even a dangling link counts as existing and is moved to
  // `previous`.
  const bool target_exists = ::lstat(target.c_str(), &seen) == 0;
  if (!target_exists && errno != ENOENT) {
    return failed(Step::Previous, errno);
  }
  if (target_exists) {
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
      return failed(Step::Previous, errno);
    }
    if (::rename(target.c_str(), previous.c_str()) != 0) {
      return failed(Step::Previous, errno);
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved first, because the rename back may overwrite errno.
    const int error = errno;
    if (target_exists) {
      ::rename(previous.c_str(), target.c_str());
    }
    return failed(Step::Replace, error);
  }
  // From here the destructor no longer unlinks the temporary name, which the rename has already
  // used up.
  written->kept();
  // A bare file name has no parent path, so its folder is the working directory.
  static_cast<void>(sync_folder(target.has_parent_path() ? target.parent_path() : "."));
  return std::nullopt;
}

}  // namespace morvel_base::files
