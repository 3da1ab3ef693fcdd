// The request head of the gateway's local proxy: reading it without taking a byte beyond it,
// and the checks the proxy makes of it (credential, request line, header rules, marks). Owns
// nothing; every function is thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "network/src/tcp.h"

namespace morvel_network::gateway::proxy_head {

inline constexpr std::size_t kMaxHead = 4096;
inline constexpr std::chrono::seconds kReadTimeout{5};

// The fixed answers.
inline constexpr std::string_view kAuthenticationRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"MORVEL\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRefused =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kTunnelFailed =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
static_assert(kAuthenticationRequired.size() == 126 && kRefused.size() == 64 &&
              kTunnelFailed.size() == 74 && kTunnelOpen.size() == 39);

inline constexpr std::string_view kDuvoMark = "x-morvel-duvo: 1";
inline constexpr std::string_view kDirectOnlyMark = "x-morvel-direct-only: 1";

// Reads the head one byte per read, up to and including the first CR LF CR LF or 4096 bytes,
// whichever comes first; each read waits at most 5 s, the first byte must be in by
// `first_byte` and the whole head by `deadline`. Nullopt when a read fails, the stream ends,
// time runs out or the head is not UTF-8: the connection is then closed without an answer.
std::optional<std::string> read(tcp::Stream& stream,
                                std::chrono::steady_clock::time_point first_byte,
                                std::chrono::steady_clock::time_point deadline);

// "Basic " and the Base64 of "morvel:" + `password`.
std::string credential(std::string_view password);
// Whether a line "proxy-authorization" (any case) carries exactly `expected`.
bool authenticated(std::string_view head, std::string_view expected);
// Whether the head is a request for the status page.
bool is_status_request(std::string_view head);
// Whether the request line is exactly the CONNECT to the service host on port 443, the head
// is complete and no header line breaks the rules (folded lines, transfer-encoding, a
// content-length other than 0).
bool acceptable_connect(std::string_view head);
// Whether a whole line of the head is `mark` in any letter case.
bool has_mark(std::string_view head, std::string_view mark);

}  // namespace morvel_network::gateway::proxy_head
