// The pieces that every writer of files is built from, for a writer whose protocol the whole-
// file calls of files.h don't cover (a link instead of a rename, two renames, a download
// written as it arrives): one owned descriptor, one loop that writes all bytes, one temporary
// file held locked until it is moved into place, and the sync of a folder. files.h's own
// calls are made of the same pieces. Failures are files::os_error_text().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/files.h"
#include "base/src/result.h"

namespace morvel_base::files {

// Owns one file descriptor (or none: a negative one) and closes it when it goes. One owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now: 0, or the errno close gave. On Linux the descriptor is gone even after EINTR,
  // which therefore counts as closed (0). Closing none answers 0.
  int close();

 private:
  int fd_;
};

// Opens `path` with `flags` (and `mode` when they create), retrying on EINTR; the descriptor
// is invalid when the system refused, with errno telling why. Thread-safe.
Descriptor open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Whether open_regular() follows a link at the last part of the path.
enum class Links { Follow, Refuse };

// A regular file open for reading, with the size it had when it was opened.
struct OpenedFile {
  Descriptor file;
  std::uint64_t size = 0;
};

// Opens the regular file at `path` for reading, never waiting: the open does not block and
// the type is checked on the open descriptor, so a named pipe, a device or a socket under the
// name is refused at once with kNotAFile instead of waited on, and what is read is what was
// checked. A folder is os_error_text(EISDIR), a link with Links::Refuse os_error_text(ELOOP),
// other failures os_error_text() of the open. Thread-safe.
Result<OpenedFile> open_regular(const std::filesystem::path& path, Links links);

// The rest of `opened` from where it stands, as read_file() reads it (kTooLarge past
// `max_bytes`), for a caller that tells a failed open from a failed read. Not thread-safe
// for one descriptor.
Result<std::string> read_opened(const OpenedFile& opened, std::size_t max_bytes);

// Writes all of `bytes` to `fd`, retrying on EINTR; os_error_text() of the first failure (EIO
// when a write makes no progress). Thread-safe for distinct descriptors.
Result<void> write_all(int fd, std::string_view bytes);

// A temporary file for a writer that names its temporary files itself and moves each into
// place with a link or rename of its own: created exclusively at `path`, never through a link,
// with the mode `privacy` asks for, and held locked (flock) from its creation until it goes, so
// that remove_stale_temporaries tells it from a killed writer's leftover. When it goes its
// name is unlinked first and the lock released after, unless kept() said the file stays. One
// owner; not thread-safe.
class HeldTemporary {
 public:
  // Creates the file at `path`. Fails with os_error_text() and touches nothing when the name
  // is taken (EEXIST) or the folder refuses.
  static Result<HeldTemporary> create(const std::filesystem::path& path, Privacy privacy);
  HeldTemporary(HeldTemporary&& other) noexcept;
  HeldTemporary& operator=(HeldTemporary&&) = delete;
  HeldTemporary(const HeldTemporary&) = delete;
  ~HeldTemporary();

  const std::filesystem::path& path() const { return path_; }
  // Appends `bytes`; os_error_text() on failure.
  Result<void> write(std::string_view bytes);
  // Forces what was written to the disk (fsync); os_error_text() on failure.
  Result<void> flush();
  // Closes the descriptor now (the lock goes with it); os_error_text() on failure. The name
  // is still removed when this goes unless kept().
  Result<void> close();
  // The file has been moved into place, or stays for another reason: it is no longer removed.
  void kept() { path_.clear(); }

 private:
  HeldTemporary(std::filesystem::path path, Descriptor file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;  // Empty once kept.
  Descriptor file_;
};

// Flushes the entries of `folder` to the disk, so that a rename or link made in it survives a
// crash. EINVAL (a file system that can't sync folders) counts as success; other failures are
// os_error_text(). Thread-safe.
Result<void> sync_folder(const std::filesystem::path& folder);

// Where replace_keeping_previous() stopped, with the system's text of why (os_error_text()).
struct KeepingPreviousFailure {
  enum class Step {
    Write,     // The temporary file could not be made or written.
    Flush,     // It could not be forced to the disk.
    Previous,  // What `target` held could not be moved to `previous`.
    Replace,   // The temporary file could not take `target`'s name; `target` is back.
  };
  Step step;
  std::string reason;
};

// Replaces `target` with `contents` and keeps what it held as `previous`, for a file that keeps
// its last good version beside it (both names in one folder): writes `temporary` (a name of the
// caller's in that folder, made as a HeldTemporary, so remove_stale_temporaries tells a killed
// writer's from a live one's) and flushes it; when a name exists at `target`, moves it to
// `previous`, replacing an older one; renames `temporary` to `target`; then syncs the folder,
// best effort. A missing `target` (a change stopped between the two renames left the stored
// version only in `previous`) leaves `previous` as it is. Should the last rename fail, what was
// moved to `previous` goes back to `target`. The temporary file is gone either way. One writer
// at a time per target (the caller's lock) is a precondition. Nothing on success.
[[nodiscard]] std::optional<KeepingPreviousFailure> replace_keeping_previous(
    const std::filesystem::path& target, const std::filesystem::path& previous,
    const std::filesystem::path& temporary, std::string_view contents, Privacy privacy);

}  // namespace morvel_base::files
