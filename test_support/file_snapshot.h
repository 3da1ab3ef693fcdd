// A copy of a file that the code under test may replace at any moment, as a crash would leave
// it: the bytes come from one opened descriptor, so the copy is one whole version of the file
// even when a rename puts another in its place while it is read. (std::filesystem::copy_file
// stats the path, opens it and copies the size it stated: a rename between the two cuts it.)
//
//   morvel_test_support::copy_snapshot(folder / "output-journal.json", left);
#pragma once

#include <filesystem>

namespace morvel_test_support {

// Writes the bytes of the file `from` opened once into a new file `to` (which must not
// exist). A failure to open, read or write is a failed assertion of the calling test
// (fatal there: the caller checks with ASSERT_NO_FATAL_FAILURE when it goes on). Thread-safe.
void copy_snapshot(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvel_test_support
