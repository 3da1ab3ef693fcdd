#include "core/src/following.h"

#include <set>

#include "base/src/json.h"
#include "base/src/sha256.h"

namespace morvel_show_core::following {

std::string revision_digest(const sync::Store& store) {
  // Written straight as text, in the store's key order (std::map: ascending bytes) with the
  // heads as a sorted set, so no JSON tree has to be built and sorted first. The escapes
  // are the system's string escapes, which every device must reproduce byte for byte.
  std::string text = "{";
  bool first_item = true;
  for (const auto& [key, item] : store.revisions()) {
    if (!first_item) {
      text += ',';
    }
    first_item = false;
    morvel_base::json::append_string(text, key);
    text += ":[";
    bool first_head = true;
    for (const std::string& head : store.heads(key)) {
      if (!first_head) {
        text += ',';
      }
      first_head = false;
      morvel_base::json::append_string(text, head);
    }
    text += ']';
  }
  text += '}';
  return morvel_base::sha256::hex(text);
}

}  // namespace morvel_show_core::following
