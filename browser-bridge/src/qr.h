// QR codes of links as SVG documents, for the pairing link and the onboarding invitations:
// error correction level M, dark modules on a light background, at least kMinPixels square.
// Encoded by libqrencode; pure function, thread-safe.
//
//   const std::optional<std::string> svg = qr::svg(link);   // nullopt: too long for a code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvel_browser_bridge::qr {

inline constexpr std::size_t kMinPixels = 320;
// The light margin around the code, in modules, as readers expect it.
inline constexpr std::size_t kQuietZone = 4;

// The SVG document of `text` (8-bit mode) as a QR code; nullopt when no QR code holds it.
std::optional<std::string> svg(std::string_view text);

}  // namespace morvel_browser_bridge::qr
