// Links the whole portable part of base without its platform part and runs a little of it:
// a symbol the portable part takes from elsewhere fails this program's link, not a later
// WebAssembly build. Stands in for a platform part by defining the one function the portable
// part expects of it.
#include <cstdio>
#include <span>
#include <string>

#include "base/src/json.h"
#include "base/src/random.h"
#include "base/src/text.h"
#include "base/src/uuid.h"

namespace morvel_base::random::platform {

// Deterministic bytes are enough here: nothing of this program needs to be unpredictable.
void fill_from_system(std::span<std::uint8_t> out) {
  std::uint8_t next = 0;
  for (std::uint8_t& byte : out) {
    byte = next++;
  }
}

}  // namespace morvel_base::random::platform

int main() {
  namespace base = morvel_base;
  const std::string id = base::uuid::new_v4();
  const bool id_ok = base::uuid::is_uuid(id) && id == "00010203-0405-4607-8809-0a0b0c0d0e0f";
  const base::Result<boost::json::value> parsed = base::json::parse(R"({"a":1})", 64);
  const bool json_ok = parsed.has_value();
  const bool text_ok = base::text::to_lower("\xc3\x89T\xc3\x89") == "\xc3\xa9t\xc3\xa9";
  if (!id_ok || !json_ok || !text_ok) {
    std::fprintf(stderr, "portable part: uuid %d, json %d, text %d\n", id_ok, json_ok, text_ok);
    return 1;
  }
  return 0;
}
