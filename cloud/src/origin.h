// The maker's online service as this application knows it: its origin, its host name (which
// stands in some sentences), the prefix of every sync token it issues, and where a test run
// reaches it. Owns nothing.
//
//   const morvel_cloud::Transport transport = morvel_cloud::transport_from_environment();
#pragma once

#include <string_view>

#include "network/src/test_transport.h"

namespace morvel_cloud {

inline constexpr std::string_view kServiceOrigin = "https://app.morvel.nl";
inline constexpr std::string_view kServiceHost = "app.morvel.nl";
// The maker's main web origin: its pages may open a bridge's WebSocket as the service's do.
inline constexpr std::string_view kMakerOrigin = "https://morvel.nl";
// The first 14 characters of every sync token.
inline constexpr std::string_view kTokenPrefix = "mvl_sync_tok1_";
static_assert(kTokenPrefix.size() == 14);

// How requests to the service's origin travel; in a test run they go to 127.0.0.1 directly
// rather than through the gateway's proxy (which tunnels to the service's host alone).
using Transport = morvel_network::TestTransport;

// The variables of a test run. They are read only while MORVEL_SHOW_HEADLESS holds exactly
// "1" (a test run without a window), and ignored otherwise.
inline constexpr const char* kPortVariable = morvel_network::kServicePortVariable;  // 1 to 65535.
inline constexpr const char* kCaFileVariable = morvel_network::kServiceCaFileVariable;  // A PEM.

// The product's transport, or in a headless test run the one the variables above name.
// Reads the environment on every call. Thread-safe as long as no thread changes the
// environment meanwhile.
Transport transport_from_environment();

}  // namespace morvel_cloud
