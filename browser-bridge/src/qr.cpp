/*
 * Encodes a text with libqrencode and draws the resulting module grid as one SVG path over a white
 * square. The viewBox counts in modules and the width and height in pixels, so the path needs only
 * whole module coordinates.
 */
#include "browser-bridge/src/qr.h"

#include <memory>

#include <qrencode.h>

namespace morvel_browser_bridge::qr {
namespace {

// The code is allocated by the library and has to go back through its own free function, on every
// way out of svg().
struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using Code = std::unique_ptr<QRcode, FreeCode>;

}  // namespace

std::optional<std::string> svg(std::string_view text) {
  // QRcode_encodeData takes bytes with their length, so a text need not end in NUL.
  const std::string bytes(text);
  // Version 0 lets the library pick the smallest version that fits.
  const Code code(QRcode_encodeData(static_cast<int>(bytes.size()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                                    QR_ECLEVEL_M));
  if (code == nullptr) {
    return std::nullopt;
  }
  const std::size_t width = static_cast<std::size_t>(code->width);
  const std::size_t modules = width + 2 * kQuietZone;
  // Rounds up, so the image never falls below kMinPixels: a width of 21 gives 29 modules, scale 12
  // and 348 pixels; a width of 177 gives 185, scale 2 and 370.
  const std::size_t scale = (kMinPixels + modules - 1) / modules;  // Whole pixels per module.
  const std::string size = std::to_string(modules * scale);
  std::string out;
  // Only an estimate to avoid regrowth: a dark module takes 12 to 16 bytes, a light one none.
  out.reserve(256 + width * width * 12);
  out.append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"")
      .append(size)
      .append("\" height=\"")
      .append(size)
      .append("\" viewBox=\"0 0 ")
      .append(std::to_string(modules))
      .append(" ")
      .append(std::to_string(modules))
      .append(
          "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
          "fill=\"#ffffff\"/><path fill=\"#000000\" d=\"");
  for (std::size_t y = 0; y < width; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if ((code->data[y * width + x] & 1) != 0) {  // Bit 0: a dark module.
        // One closed unit square per dark module, shifted by the margin: x 0, y 0 becomes "M4
        // 4h1v1h-1z".
        out.append("M")
            .append(std::to_string(x + kQuietZone))
            .append(" ")
            .append(std::to_string(y + kQuietZone))
            .append("h1v1h-1z");
      }
    }
  }
  out.append("\"/></svg>");
  return out;
}

}  // namespace morvel_browser_bridge::qr
