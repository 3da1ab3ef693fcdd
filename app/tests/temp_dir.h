// A fresh folder of its own under the temporary directory for one test, removed with all in
// it when the test's TempDir goes. Tests only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace morvel_setlist_app_lib::testing_support {

class TempDir {
 public:
  // Makes "<prefix>-XXXXXX" with a unique ending; the path is canonical, so it compares equal
  // to paths the code under test resolves.
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path_ = std::filesystem::canonical(std::filesystem::path(::mkdtemp(pattern.data())));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvel_setlist_app_lib::testing_support
