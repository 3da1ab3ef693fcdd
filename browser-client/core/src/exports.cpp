// The boundary of the WebAssembly module: plain C functions over byte buffers, which the
// loader (js/morvel_browser_core.js) wraps into the class BrowserCore. Every operation leaves
// its answer, or its Dutch sentence, as the one reply the loader reads next; an operation
// answers 1 when it succeeded, 0 when the reply is a sentence.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "browser-client/core/src/browser_core.h"

namespace {

using morvel_browser_client::BrowserCore;

std::string reply;

std::string_view text(const char* data, std::size_t size) { return {data, size}; }

template <typename T>
int answer(morvel_base::Result<T> result) {
  if (!result.has_value()) {
    reply = std::move(result).error();
    return 0;
  }
  if constexpr (std::is_same_v<T, bool>) {
    reply = *result ? "true" : "false";
  } else {
    reply = std::move(result).value();
  }
  return 1;
}

int answer(morvel_base::Result<void> result) {
  reply = result.has_value() ? std::string() : std::move(result).error();
  return result.has_value() ? 1 : 0;
}

}  // namespace

extern "C" {

const char* morvel_reply_data() { return reply.data(); }
std::size_t morvel_reply_size() { return reply.size(); }

// A new core, or null with the sentence as the reply.
BrowserCore* morvel_core_open(const char* snapshot, std::size_t size) {
  morvel_base::Result<BrowserCore> core = BrowserCore::open(text(snapshot, size));
  if (!core.has_value()) {
    reply = std::move(core).error();
    return nullptr;
  }
  return new BrowserCore(std::move(core).value());
}

void morvel_core_free(BrowserCore* core) { delete core; }

int morvel_core_request(BrowserCore* core, const char* path, std::size_t path_size,
                        const char* body, std::size_t body_size) {
  return answer(core->request(text(path, path_size), text(body, body_size)));
}

int morvel_core_snapshot(const BrowserCore* core) { return answer(core->snapshot()); }

int morvel_core_digest(const BrowserCore* core) {
  return answer(morvel_base::Result<std::string>(core->digest()));
}

int morvel_core_follow(BrowserCore* core, const char* position, std::size_t size) {
  return answer(core->follow(text(position, size)));
}

int morvel_core_import_store(BrowserCore* core, const char* store, std::size_t size) {
  return answer(core->import_store(text(store, size)));
}

int morvel_core_raw_store(const BrowserCore* core) {
  return answer(morvel_base::Result<std::string>(core->raw_store()));
}

int morvel_check_store(const char* store, std::size_t size) {
  return answer(BrowserCore::check_store(text(store, size)));
}

int morvel_check_leadership(const char* record, std::size_t size) {
  return answer(BrowserCore::check_leadership(text(record, size)));
}

}  // extern "C"
