/*
 * Makes a uniquely named folder with mkdtemp and deletes its whole tree on destruction.
 */
#include "test_support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace morvel_test_support {

TempFolder::TempFolder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and `pattern`
  // holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "no temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = std::filesystem::canonical(pattern);
}

TempFolder::~TempFolder() {
  std::error_code ignored;  // A test that made its folder unremovable has said so itself.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace morvel_test_support
