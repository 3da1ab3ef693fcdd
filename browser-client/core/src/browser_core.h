// The show core as the browser client holds it: one library in memory (no file, nothing
// saved), driven by texts in and texts out, so that a page reaches it through a narrow
// boundary. The WebAssembly build exports exactly these operations (exports.cpp); the
// desktop build of the same class lets tests hold the two side by side.
//
//   BrowserCore core = TRY(BrowserCore::open(stored_snapshot));
//   const std::string answer = TRY(core.request("song/edit", body_text));
//   store(TRY(core.snapshot()));
#pragma once

#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/controller.h"

namespace morvel_browser_client {

using morvel_base::Result;

class BrowserCore {
 public:
  // Restores the library of `snapshot` (a snapshot() text; "" for a new, empty library).
  // Fails with the library's own sentence when the text is damaged or too large.
  static Result<BrowserCore> open(std::string_view snapshot);

  // One show-controller action on the library: `body` is its JSON text ("" for none); the
  // answer is its JSON text with ascending keys.
  Result<std::string> request(std::string_view path, std::string_view body);
  // The whole library state, as the desktop writes its library file.
  Result<std::string> snapshot() const;
  // The library revision digest, the value band devices compare before an exchange.
  std::string digest() const;
  // Adopts a followed show position (its JSON text); true when something changed.
  Result<bool> follow(std::string_view position);
  // Merges a library store received from a band device; the answer of "sync/import".
  Result<std::string> import_store(std::string_view store);
  // The library store to send to a band device.
  std::string raw_store() const;

  // Whether `text` is a library store this core would merge; its sentence when not.
  static Result<void> check_store(std::string_view text);
  // The leadership record of `text`, checked, in its normalised compact form.
  static Result<std::string> check_leadership(std::string_view text);

 private:
  explicit BrowserCore(morvel_show_core::Controller controller)
      : controller_(std::move(controller)) {}

  morvel_show_core::Controller controller_;
};

}  // namespace morvel_browser_client
