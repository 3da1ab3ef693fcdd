// The library file, library.json, as Controller::create finds it on disk. A file that does not
// open stays byte for byte as it was, with nothing written beside it. A file that opens holds
// only well-formed UTF-8, was left alone or rewritten to exactly what the library holds (when
// opening joined versions), and saves and reopens to the same state.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/controller.h"
#include "core/src/data.h"
#include "fuzz/fuzz_support.h"

namespace {

using morvel_fuzz::require;
using morvel_show_core::Controller;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const morvel_fuzz::FixedWorld world;
  const morvel_fuzz::Scratch scratch;
  const std::filesystem::path file = scratch.library_file();
  morvel_fuzz::put_file(file, input);

  morvel_base::Result<Controller> opened = Controller::create(file);
  if (!opened.has_value()) {
    require(morvel_fuzz::file_bytes(file) == input, "a library that did not open was changed",
            opened.error());
    require(scratch.stray_files() == 0, "a library that did not open left a file beside it");
    return 0;
  }
  const Controller& controller = *opened;
  require(scratch.stray_files() == 0, "opening the library left a file beside it");
  const std::optional<std::string> after_open = morvel_fuzz::file_bytes(file);
  require(after_open == input || after_open == controller.data().to_text(),
          "opening rewrote the library to something it does not hold");
  require(morvel_fuzz::well_formed_utf8(morvel_fuzz::state_of(controller.data())),
          "an opened library holds text that is not UTF-8");
  require(controller.state().is_object(), "an opened library has no state snapshot");

  // The text is a fixed point of reading and writing, apart from the file.
  const std::string text = controller.data().to_text();
  const morvel_base::Result<morvel_show_core::Data> reread =
      morvel_show_core::Data::from_text(text);
  require(reread.has_value(), "the library's own text does not read", text);
  require(reread->to_text() == text, "the library's own text reads to another text", text);

  require(controller.save().has_value(), "an opened library does not save");
  require(morvel_fuzz::file_bytes(file) == text, "saving wrote something else than the text");
  morvel_fuzz::require_reopens_same(controller);
  return 0;
}
