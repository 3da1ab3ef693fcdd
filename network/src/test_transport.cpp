/*
 * Builds the transport settings of an HTTPS client from the environment. The headless switch is
 * tested first, so outside a test run neither named variable is read and the defaults go back
 * untouched.
 */
#include "network/src/test_transport.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace morvel_network {
namespace {

std::optional<std::uint16_t> read_port(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits(text);
  std::uint16_t port = 0;
  // The whole text must be digits: "8443" gives 8443, while "80x" stops before its end and "70000"
  // overflows; both give none.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

TestTransport test_transport_from_environment(const char* port_variable,
                                              const char* ca_file_variable) {
  TestTransport transport;
  const char* headless = std::getenv("MORVEL_SHOW_HEADLESS");
  if (headless == nullptr || std::string_view(headless) != "1") {
    return transport;
  }
  transport.loopback_port = read_port(std::getenv(port_variable));
  if (const char* ca_file = std::getenv(ca_file_variable); ca_file != nullptr) {
    transport.ca_file = ca_file;
  }
  return transport;
}

}  // namespace morvel_network
