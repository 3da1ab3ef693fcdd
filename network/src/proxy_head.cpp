/*
 * Takes a request head off a connection one byte at a time and answers yes-or-no questions about
 * its text. read() polls before each one-byte read, so every byte has its own time limit and
 * whatever follows the blank line stays in the stream. The checks keep no state and work on views
 * into the caller's head. They split it in two ways: authenticated() and has_mark() at LF,
 * acceptable_connect() at CR LF only.
 */
#include "network/src/proxy_head.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/src/base64.h"
#include "base/src/clock.h"
#include "base/src/text.h"
#include "network/src/gateway.h"

namespace morvel_network::gateway::proxy_head {
namespace {

using morvel_base::text::ascii_iequal;
using morvel_base::text::ascii_lower;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The lines of the head, split at LF with a CR before the LF removed.
std::vector<std::string_view> lf_lines(std::string_view head) {
  std::vector<std::string_view> lines = morvel_base::text::split(head, '\n');
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
  }
  return lines;
}

std::string request_line() {
  return "CONNECT " + std::string(kServiceHost) + ":" + std::to_string(kServicePort) + " HTTP/1.1";
}

}  // namespace

std::optional<std::string> read(tcp::Stream& stream,
                                std::chrono::steady_clock::time_point first_byte,
                                std::chrono::steady_clock::time_point deadline) {
  std::string head;
  while (!head.ends_with(kHeadEnd)) {
    // Until the first byte is in, the earlier of the two limits counts, after that only
    // `deadline`. Rounding up turns a rest of 0.4 ms into 1 ms; rounding down would give 0 and end
    // the read early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        (head.empty() ? std::min(first_byte, deadline) : deadline) -
        morvel_base::clock::monotonic_now());
    if (left <= std::chrono::milliseconds::zero()) {
      return std::nullopt;
    }
    const auto wait = std::min<std::chrono::milliseconds>(left, kReadTimeout);
    pollfd waiting{stream.fd(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      return std::nullopt;
    }
    std::uint8_t byte = 0;
    Result<std::size_t> got = stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!got.has_value() || *got == 0) {
      return std::nullopt;
    }
    head.push_back(static_cast<char>(byte));
    // A head that reaches 4096 bytes without its blank line leaves the loop too;
    // acceptable_connect() refuses it for the missing end.
    if (head.size() >= kMaxHead) {
      break;
    }
  }
  if (!morvel_base::text::is_utf8(head)) {
    return std::nullopt;
  }
  return head;
}

std::string credential(std::string_view password) {
  return "Basic " + morvel_base::base64::encode("morvel:" + std::string(password));
}

bool authenticated(std::string_view head, std::string_view expected) {
  for (const std::string_view line : lf_lines(head)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    // 19 is the length of "proxy-authorization", so a blank before the colon makes the line no
    // match. The value is compared with its letter case, and a wrong one does not end the search.
    if (colon == 19 && ascii_iequal(line.substr(0, colon), "proxy-authorization") &&
        morvel_base::text::trim(line.substr(colon + 1)) == expected) {
      return true;
    }
  }
  return false;
}

bool is_status_request(std::string_view head) {
  return head.size() >= 29 && head.starts_with("GET /morvel-status HTTP/1.1\r\n");
}

bool acceptable_connect(std::string_view head) {
  if (!head.ends_with(kHeadEnd)) {
    return false;
  }
  std::vector<std::string_view> pieces;
  // The closing CR LF CR LF yields two empty pieces, which the loop below skips. A lone LF stays
  // inside its piece, so a request line ended by LF alone differs from request_line() and is
  // refused.
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    const std::size_t end = head.find("\r\n", pos);
    pieces.push_back(head.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? end : end + 2;
  }
  if (pieces.empty() || pieces.front() != request_line()) {
    return false;
  }
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) {
      continue;
    }
    if (piece.front() == ' ' || piece.front() == '\t') {
      return false;
    }
    if (piece.size() >= 18 && ascii_lower(piece.substr(0, 18)) == "transfer-encoding:") {
      return false;
    }
    // The value is compared as text, not as a number: "0" passes, "00" and an empty value do not.
    if (piece.size() >= 15 && ascii_lower(piece.substr(0, 15)) == "content-length:" &&
        morvel_base::text::trim(piece.substr(15)) != "0") {
      return false;
    }
  }
  return true;
}

bool has_mark(std::string_view head, std::string_view mark) {
  for (std::string_view line : lf_lines(head)) {
    // lf_lines() took off one CR; this drops further ones, so a mark before CR CR LF still counts.
    while (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.size() == mark.size() && ascii_iequal(line, mark)) {
      return true;
    }
  }
  return false;
}

}  // namespace morvel_network::gateway::proxy_head
