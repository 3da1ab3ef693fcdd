// The name-based ids of uuid.h, apart from the rest of it: they hash with SHA-256, which the
// platform part supplies, so the portable uuid module stays free of it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/sha256.h"
#include "base/src/uuid.h"

namespace morvel_base::uuid {
namespace {

constexpr std::string_view kStableIdPrefix = "morvel:bandhelper:";

}  // namespace

std::string stable_id(std::string_view kind, std::string_view id) {
  std::string source;
  source.reserve(kStableIdPrefix.size() + kind.size() + 1 + id.size());
  source.append(kStableIdPrefix).append(kind).append(":").append(id);
  const sha256::Digest digest = sha256::digest(source);
  Bytes bytes;
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // Version 5 (name-based).
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant.
  return hyphenated(bytes);
}

}  // namespace morvel_base::uuid
