// The WebAssembly platform part of base/src/files.h: the browser core keeps its library in
// memory (Persistence::Private) and the page stores the snapshot itself, so no file is ever
// read or written here; every call says so.
#include "base/src/files.h"

#include <string>

namespace morvel_base::files {
namespace {

constexpr std::string_view kNoFiles = "De webapp heeft geen toegang tot bestanden.";

}  // namespace

std::string os_error_text(int errnum) { return "os error " + std::to_string(errnum); }

Result<std::string> read_file(const std::filesystem::path&, std::size_t) { return Error(kNoFiles); }

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path&, std::size_t) {
  return Error(kNoFiles);
}

Result<void> write_atomically(const std::filesystem::path&, std::string_view, Privacy) {
  return Error(kNoFiles);
}

Result<void> make_private_folders(const std::filesystem::path&) { return Error(kNoFiles); }

}  // namespace morvel_base::files
