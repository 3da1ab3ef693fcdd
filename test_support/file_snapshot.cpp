/*
 * Copies a file through two raw descriptors, writing out each block in full before reading the
 * next. Any failure is a fatal gtest assertion, which returns from copy_snapshot at once; the
 * descriptors close themselves, and a partly written target stays behind.
 */
#include "test_support/file_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace morvel_test_support {
namespace {

// Closes a descriptor when it goes.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // A copy would close the same descriptor number twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

std::string failure(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Writes all of `size` bytes, going on after a short write or a signal.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes counts as failure, since going on could loop forever.
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

void copy_snapshot(const std::filesystem::path& from, const std::filesystem::path& to) {
  const Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(source.fd, 0) << failure("cannot open", from);
  const Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(target.fd, 0) << failure("cannot create", to);
  char buffer[64 * 1024];
  // Only a read of 0 ends the copy: a 150,000-byte file may come as 65,536, 65,536 and 18,928
  // bytes and then 0.
  for (;;) {
    const ssize_t got = ::read(source.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GE(got, 0) << failure("cannot read", from);
    if (got == 0) {
      break;
    }
    ASSERT_TRUE(write_all(target.fd, buffer, static_cast<std::size_t>(got)))
        << failure("cannot write", to);
  }
}

}  // namespace morvel_test_support
