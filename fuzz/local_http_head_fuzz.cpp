// The request head a browser (or anyone on the band's network) sends the local access server,
// read as the server reads it (Beast's request parser with the server's head limit), and the
// session cookie the server looks for in it. The first two bytes give a cut: the head
// delivered in two pieces at that point reads exactly as delivered whole (or, refused whole,
// is still waiting for more). A session key is found only for exactly one cookie of the name
// with 64 hex digits in visible ASCII headers, and is that cookie's key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "browser-bridge/src/local_http/store.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace http = boost::beast::http;
namespace local = morvel_browser_bridge::server::local;
using morvel_fuzz::require;

constexpr std::size_t kHeaderLimit = 16 * 1024;  // The local access server's.
constexpr std::size_t kMaxInput = 64 * 1024;

// What a reading of the head gave.
struct Head {
  bool done = false;
  bool refused = false;
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> session;
  std::optional<std::string> other_session;

  bool operator==(const Head&) const = default;
};

Head read_head(std::string_view first, std::string_view second) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  Head head;
  std::string buffer;
  for (const std::string_view piece : {first, second}) {
    buffer.append(piece);
    while (!buffer.empty() && !parser.is_header_done()) {
      boost::system::error_code error;
      const std::size_t used = parser.put(boost::asio::buffer(buffer), error);
      buffer.erase(0, used);
      if (error == http::error::need_more) {
        break;
      }
      if (error) {
        head.refused = true;
        return head;
      }
      if (used == 0) {
        break;
      }
    }
  }
  if (!parser.is_header_done()) {
    return head;
  }
  head.done = true;
  const auto& request = parser.get();
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.version = request.version();
  for (const auto& field : request) {
    head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  head.session = local::cookie_hash(request, local::kSetlistCookie);
  head.other_session = local::cookie_hash(request, local::kOtherCookie);
  return head;
}

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every token of 64 hex digits after "<name>=" at the start of a cookie piece, in order.
std::vector<std::string> candidates(const Head& head, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& [field, value] : head.fields) {
    if (!boost::beast::iequals(field, "cookie")) {
      continue;
    }
    const std::string prefix = std::string(name) + "=";
    for (std::size_t at = value.find(prefix); at != std::string::npos;
         at = value.find(prefix, at + 1)) {
      std::size_t before = at;
      while (before > 0 && (value[before - 1] == ' ' || value[before - 1] == '\t')) {
        --before;
      }
      if (before != 0 && value[before - 1] != ';') {
        continue;
      }
      std::size_t end = value.find(';', at);
      std::string token =
          value.substr(at + prefix.size(),
                       end == std::string::npos ? std::string::npos : end - at - prefix.size());
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.pop_back();
      }
      found.push_back(token);
    }
  }
  return found;
}

bool visible(const Head& head) {
  for (const auto& [field, value] : head.fields) {
    if (!boost::beast::iequals(field, "cookie")) {
      continue;
    }
    for (const char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) {
        return false;
      }
    }
  }
  return true;
}

void require_cookie(const Head& head, const std::optional<std::string>& session,
                    std::string_view name) {
  if (!session.has_value()) {
    return;
  }
  require(visible(head), "a session was found among headers that are not visible ASCII");
  const std::vector<std::string> tokens = candidates(head, name);
  require(tokens.size() == 1, "a session was found with the cookie given more than once", name);
  require(tokens[0].size() == 64 &&
              std::all_of(tokens[0].begin(), tokens[0].end(), [](char c) { return hex(c); }),
          "a session was found for a token that is not 64 hex digits", tokens[0]);
  require(*session == local::session_key(tokens[0]), "the session key is not the cookie's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = ((std::size_t{data[0]} << 8) | data[1]) % (text.size() + 1);
  const Head whole = read_head(text, {});
  const Head pieces = read_head(text.substr(0, cut), text.substr(cut));
  // Once a piece left the head unfinished, the parser looks again only when it finds the
  // head's end ("\r\n\r\n") past the point where it stopped: a head refused whole may still
  // be waiting in pieces (the server's head deadline then ends it). Nothing else may differ.
  const bool still_waiting = whole.refused && !pieces.done && !pieces.refused;
  require(whole == pieces || still_waiting, "a head cut in two reads otherwise than whole");
  if (whole.done) {
    require_cookie(whole, whole.session, local::kSetlistCookie);
    require_cookie(whole, whole.other_session, local::kOtherCookie);
  }
  return 0;
}
