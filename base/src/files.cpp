#include "base/src/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "base/src/file_parts.h"
#include "base/src/random.h"

namespace morvel_base::files {
namespace {

constexpr std::size_t kFirstReadChunk = 64 * 1024;
constexpr int kTempNameAttempts = 16;
constexpr std::size_t kTempSuffixDigits = 16;
// A writer locks its temporary file right after creating it; an empty one younger than this
// may still be waiting for that lock, so it is never taken for a leftover.
constexpr std::chrono::seconds kFreshTemp{5};

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// Removes the temporary file on every way out unless the rename has taken it.
class TempFileGuard {
 public:
  TempFileGuard(int folder_fd, std::string name) : folder_fd_(folder_fd), name_(std::move(name)) {}
  ~TempFileGuard() {
    if (armed_) {
      ::unlinkat(folder_fd_, name_.c_str(), 0);
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void dismiss() { armed_ = false; }

 private:
  const int folder_fd_;  // Owned by write_atomically(), which outlives the guard.
  const std::string name_;
  bool armed_ = true;
};

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads `opened` to its end, refusing more than `max_bytes`.
Result<std::string> read_all(const OpenedFile& opened, std::size_t max_bytes) {
  const Descriptor& fd = opened.file;
  if (opened.size > max_bytes) {
    return Error(std::string(kTooLarge));
  }
  // One byte past the limit is enough to know the file grew too large while we read it.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  // The file's size (plus the byte that finds the end) is the first guess; files in /proc
  // report 0, so those start with a chunk and grow.
  const std::size_t announced = static_cast<std::size_t>(opened.size);
  std::string out(std::min(limit, announced > 0 ? announced + 1 : kFirstReadChunk), '\0');
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() >= limit) {
        break;
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error(errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    return Error(std::string(kTooLarge));
  }
  out.resize(got);
  return out;
}

// What open_checked() found: the open file, or why there is none (an errno, or
// kNotRegular).
constexpr int kNotRegular = -1;
struct Opening {
  OpenedFile opened;
  int error = 0;
};

Opening open_checked(const std::filesystem::path& path, Links links) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer, for ever if none comes. A
  // regular file reads the same either way.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  Opening out;
  out.opened.file = Descriptor(open_retrying(path.c_str(), flags));
  struct stat info {};
  if (!out.opened.file.valid() || ::fstat(out.opened.file.get(), &info) != 0) {
    out.error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    out.error = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    out.error = kNotRegular;
  } else {
    out.opened.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  }
  return out;
}

Result<OpenedFile> opened_or_error(Opening opening) {
  if (opening.error == kNotRegular) {
    return Error(std::string(kNotAFile));
  }
  if (opening.error != 0) {
    return os_error(opening.error);
  }
  return std::move(opening.opened);
}

// ".<name>.", the name cut so that the prefix and the suffix fit in one directory entry.
std::string temp_prefix_for(const std::string& name) {
  constexpr std::size_t kNameRoom = NAME_MAX - 2 - kTempSuffixDigits;
  std::string prefix = ".";
  prefix.append(name, 0, std::min(name.size(), kNameRoom));
  prefix.push_back('.');
  return prefix;
}

// ".<name>.<16 hex digits>".
std::string temp_name_for(const std::string& name) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string temp = temp_prefix_for(name);
  std::uint64_t bits = random::next_u64();
  for (std::size_t i = 0; i < kTempSuffixDigits; ++i) {
    temp.push_back(kDigits[bits & 0x0f]);
    bits >>= 4;
  }
  return temp;
}

// Whether `entry` is a temporary name of write_atomically for the target whose prefix is
// `prefix`.
bool is_temp_name(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kTempSuffixDigits || !entry.starts_with(prefix)) {
    return false;
  }
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes `entry` from the folder if it is a leftover: a regular file (never a link) of this
// user that no writer holds locked and that is not an empty file just being created.
void remove_if_left_over(int folder_fd, const char* entry) {
  int fd;
  do {
    fd = ::openat(folder_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const Descriptor file(fd);
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  // The file system's own clock, not the injectable one: it is compared with a file time.
  const auto changed = std::chrono::system_clock::from_time_t(info.st_ctim.tv_sec);
  if (info.st_size == 0 && std::chrono::system_clock::now() - changed < kFreshTemp) {
    return;
  }
  // The name must still be the file that was checked and locked.
  struct stat named {};
  if (::fstatat(folder_fd, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
    ::unlinkat(folder_fd, entry, 0);
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the leftovers among the entries of the folder whose names `is_temporary` accepts.
template <typename Names>
void remove_left_overs_in(int folder_fd, const Names& is_temporary) {
  const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) {
    return;
  }
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_temporary(std::string_view(entry->d_name))) {
      remove_if_left_over(folder_fd, entry->d_name);
    }
  }
}

void remove_stale_temporaries_in(int folder_fd, const std::string& name) {
  const std::string prefix = temp_prefix_for(name);
  remove_left_overs_in(folder_fd,
                       [&prefix](std::string_view entry) { return is_temp_name(entry, prefix); });
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Whether `name`, the last part of a path, can name a file: "folder/", "." and ".." name
// folders.
bool names_a_file(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The common end of both atomic writes: gives the fresh temporary file `temp` (named
// `temp_name` in `folder`) its mode and `contents`, fsyncs it, renames it over `name` and makes
// the rename durable unless `folder_sync` says otherwise. `cleanup` removes the temporary file on
// every failure before the rename.
Result<void> fill_and_rename(const Descriptor& folder, Descriptor& temp, TempFileGuard& cleanup,
                             const std::string& temp_name, const std::string& name,
                             std::string_view contents, Privacy privacy, FolderSync folder_sync) {
  // The umask may narrow 0600 further (0400 would keep even the owner from replacing the
  // file next time); a private file gets exactly 0600.
  if (privacy == Privacy::Private && ::fchmod(temp.get(), 0600) != 0) {
    return os_error(errno);
  }
  TRY(write_all(temp.get(), contents));
  if (const int failed = fsync_retrying(temp.get()); failed != 0) {
    return os_error(failed);
  }
  if (::renameat(folder.get(), temp_name.c_str(), folder.get(), name.c_str()) != 0) {
    return os_error(errno);
  }
  cleanup.dismiss();
  // The contents were fsynced before the rename, so a close that reports a failure now has
  // lost nothing; reporting it would tell the caller the old file is still there.
  (void)temp.close();
  if (folder_sync == FolderSync::Skip) {
    return {};
  }
  // Makes the rename itself durable. EINVAL: this file system can't sync a folder, and
  // there is nothing more we can do for it.
  if (const int failed = fsync_retrying(folder.get()); failed != 0 && failed != EINVAL) {
    return os_error(failed);
  }
  return {};
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() { (void)close(); }

int Descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return errno;
  }
  return 0;
}

Descriptor open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return Descriptor(fd);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error(errno);
    }
    if (n == 0) {
      return os_error(EIO);  // No progress and no reason: don't spin.
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<HeldTemporary> HeldTemporary::create(const std::filesystem::path& path, Privacy privacy) {
  Descriptor file = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              privacy == Privacy::Private ? 0600 : 0644);
  if (!file.valid()) {
    return os_error(errno);
  }
  HeldTemporary made(path, std::move(file));
  // Held until the file is renamed or removed: it tells later writers that this one lives.
  // A file system without locks only loses that.
  (void)::flock(made.file_.get(), LOCK_EX | LOCK_NB);
  if (privacy == Privacy::Private && ::fchmod(made.file_.get(), 0600) != 0) {
    return os_error(errno);
  }
  return made;
}

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

HeldTemporary::~HeldTemporary() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
  (void)file_.close();  // The lock goes only after the name did.
}

Result<void> HeldTemporary::write(std::string_view bytes) { return write_all(file_.get(), bytes); }

Result<void> HeldTemporary::flush() {
  if (const int failed = fsync_retrying(file_.get()); failed != 0) {
    return os_error(failed);
  }
  return {};
}

Result<void> HeldTemporary::close() {
  if (const int failed = file_.close(); failed != 0) {
    return os_error(failed);
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  const Descriptor opened(
      open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    return os_error(errno);
  }
  if (const int failed = fsync_retrying(opened.get()); failed != 0 && failed != EINVAL) {
    return os_error(failed);
  }
  return {};
}

std::string os_error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

Result<void> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return os_error(errno);
    }
  }
  return {};
}

Result<OpenedFile> open_regular(const std::filesystem::path& path, Links links) {
  return opened_or_error(open_checked(path, links));
}

Result<std::string> read_opened(const OpenedFile& opened, std::size_t max_bytes) {
  return read_all(opened, max_bytes);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const OpenedFile opened = TRY(open_regular(path, Links::Follow));
  return read_all(opened, max_bytes);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  Opening opening = open_checked(path, Links::Follow);
  if (opening.error == ENOENT) {
    return std::nullopt;
  }
  const OpenedFile opened = TRY(opened_or_error(std::move(opening)));
  std::string contents = TRY(read_all(opened, max_bytes));
  return std::optional<std::string>(std::move(contents));
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view contents,
                              Privacy privacy) {
  if (target.empty()) {
    return os_error(ENOENT);
  }
  const std::string name = target.filename().string();
  if (!names_a_file(name)) {
    return os_error(EISDIR);
  }
  const std::filesystem::path parent = target.parent_path();
  const Descriptor folder(
      open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return os_error(errno);
  }

  remove_stale_temporaries_in(folder.get(), name);

  const mode_t mode = privacy == Privacy::Private ? 0600 : 0644;
  std::string temp_name;
  int temp_fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && temp_fd < 0; ++attempt) {
    temp_name = temp_name_for(name);
    do {
      temp_fd = ::openat(folder.get(), temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (temp_fd < 0 && errno == EINTR);
    if (temp_fd < 0 && errno != EEXIST) {
      return os_error(errno);
    }
  }
  if (temp_fd < 0) {
    return os_error(EEXIST);
  }
  Descriptor temp(temp_fd);
  TempFileGuard cleanup(folder.get(), temp_name);
  // Held until the file is renamed or removed: it tells later writers that this one lives.
  // A file system without locks only loses that.
  ::flock(temp.get(), LOCK_EX);
  return fill_and_rename(folder, temp, cleanup, temp_name, name, contents, privacy,
                         FolderSync::Wait);
}

Result<void> write_atomically_via(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary, std::string_view contents,
                                  Privacy privacy, FolderSync folder_sync, Leftover leftover) {
  const std::string name = target.filename().string();
  const std::string temp_name = temporary.filename().string();
  if (!names_a_file(name) || !names_a_file(temp_name)) {
    return os_error(EISDIR);
  }
  if (temporary.parent_path() != target.parent_path() || temp_name == name) {
    return os_error(EINVAL);
  }
  const std::filesystem::path parent = target.parent_path();
  const Descriptor folder(
      open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return os_error(errno);
  }
  // Whatever holds the name now (an earlier save's leftover, a link, another file's hard
  // link) is unlinked, never opened, so the write below can only reach a file made here;
  // with Leftover::Refuse it stays, and the exclusive creation below fails on it.
  if (leftover == Leftover::Replace && ::unlinkat(folder.get(), temp_name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return os_error(errno);
  }
  const mode_t mode = privacy == Privacy::Private ? 0600 : 0644;
  int temp_fd;
  do {
    temp_fd = ::openat(folder.get(), temp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (temp_fd < 0 && errno == EINTR);
  if (temp_fd < 0) {
    return os_error(errno);
  }
  Descriptor temp(temp_fd);
  TempFileGuard cleanup(folder.get(), temp_name);
  return fill_and_rename(folder, temp, cleanup, temp_name, name, contents, privacy, folder_sync);
}

Result<void> write_flushed(const std::filesystem::path& path, std::string_view contents,
                           Privacy privacy) {
  const std::string name = path.filename().string();
  if (!names_a_file(name)) {
    return os_error(EISDIR);
  }
  const std::filesystem::path parent = path.parent_path();
  const Descriptor folder(
      open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return os_error(errno);
  }
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  const mode_t mode = privacy == Privacy::Private ? 0600 : 0644;
  int fd;
  do {
    fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return os_error(errno);
  }
  Descriptor file(fd);
  TempFileGuard cleanup(folder.get(), name);
  if (privacy == Privacy::Private && ::fchmod(file.get(), 0600) != 0) {
    return os_error(errno);
  }
  TRY(write_all(file.get(), contents));
  if (const int failed = fsync_retrying(file.get()); failed != 0) {
    return os_error(failed);
  }
  if (const int failed = file.close(); failed != 0) {
    return os_error(failed);
  }
  cleanup.dismiss();
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  if (!names_a_file(name)) {
    return;
  }
  const std::filesystem::path parent = target.parent_path();
  const Descriptor folder(
      open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) {
    remove_stale_temporaries_in(folder.get(), name);
  }
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                              std::string_view suffix) {
  const Descriptor opened(
      open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.valid()) {
    remove_left_overs_in(opened.get(), [prefix, suffix](std::string_view entry) {
      return entry.size() > prefix.size() + suffix.size() && entry.starts_with(prefix) &&
             entry.ends_with(suffix);
    });
  }
}

}  // namespace morvel_base::files
