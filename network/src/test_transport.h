// Where an HTTPS client of the app connects in a headless test run: a local stand-in of the
// real host on 127.0.0.1 and the certificates it is checked against. The URL always names the
// real host and TLS is always checked against that name; the product runs with the defaults.
// Owns nothing.
//
//   const TestTransport transport =
//       test_transport_from_environment("MORVEL_AGENDA_TEST_PORT", "MORVEL_AGENDA_TEST_CA");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morvel_network {

// The variables that point a headless test run's clients of the maker's service (the online
// library, the update server) at its stand-in: a decimal port of 127.0.0.1 and a PEM file.
inline constexpr const char* kServicePortVariable = "MORVEL_SERVICE_TEST_PORT";
inline constexpr const char* kServiceCaFileVariable = "MORVEL_SERVICE_TEST_CA";

struct TestTransport {
  // Connect to 127.0.0.1 on this port instead of the real host. Loopback only, so no setting
  // can send a client's token to another machine.
  std::optional<std::uint16_t> loopback_port;
  // A PEM file of the certificates to trust instead of the system's; empty: the system's.
  std::filesystem::path ca_file;
};

// The defaults, or, only while MORVEL_SHOW_HEADLESS holds exactly "1" (a test run without a
// window), the decimal port (1 to 65535; anything else is ignored) and the PEM file named by
// the two variables. Reads the environment on every call; thread-safe as long as no thread
// changes the environment meanwhile.
TestTransport test_transport_from_environment(const char* port_variable,
                                              const char* ca_file_variable);

}  // namespace morvel_network
