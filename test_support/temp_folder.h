// A fresh folder of its own under the system's temporary directory for one test, removed
// with all in it when the TempFolder goes. Owns the folder; tests only.
//
//   const morvel_test_support::TempFolder folder("library");
//   write(folder.path() / "library.json");
#pragma once

#include <filesystem>
#include <string_view>

namespace morvel_test_support {

class TempFolder {
 public:
  // Makes "<prefix>-XXXXXX" with a unique ending. The path is canonical, so it compares
  // equal to paths the code under test resolves. Ends the test program when the folder
  // cannot be made: no test can run without it.
  explicit TempFolder(std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvel_test_support
