// What the tests of the running bridge share: the test band's certificate authority as a
// program (a signed bundle for the bridge's certificate request), a local access ticket it
// signs, and a shell command's output.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "test_support/test_pki.h"

namespace morvel_setlist_app_lib::bridge_authority {

// Runs `command` through the shell; its standard output.
inline std::string output_of(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return out;
}

// The test band's certificate authority in `authority` (made on first use): the bundle for a
// "bridge/certificate-request" answer. Its root certificate is `authority`/root.pem.
inline std::string signed_bundle(const std::filesystem::path& authority,
                                 const boost::json::value& answer) {
  const std::filesystem::path request = authority / "request.json";
  std::filesystem::create_directories(authority);
  std::ofstream(request) << boost::json::serialize(answer);
  const std::string command = std::string(MORVEL_TEST_PKI_BUNDLE) + " '" + authority.string() +
                              "' '" + request.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0);
  return out;
}

// What encodeURIComponent leaves: a ticket travels in the address's fragment.
inline std::string uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0x0f]};
    }
  }
  return out;
}

// A local access ticket of the band's online service for one browser, signed by a bridge
// certificate of the band's authority in `authority` (the folder the certificate came from).
inline std::string local_ticket_json(const std::filesystem::path& authority) {
  const morvel_test_support::TestPki pki = morvel_test_support::TestPki::in_folder(authority);
  const std::string issuer = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  morvel_test_support::TestPki::LeafSpec spec;
  spec.host = issuer + ".setlist.morvel.local";
  spec.scopes = {morvel_test_support::scope_object(1, "band", "setlist", "library", issuer)};
  const morvel_test_support::TestPki::Keyed signer = pki.leaf_with_new_key(spec);
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string payload = morvel_base::json::record_text(
      boost::json::object{{"version", 1},
                          {"id", "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e"},
                          {"browser", "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                          {"service", "setlist"},
                          {"member", "library"},
                          {"writable", false},
                          {"namespace", "band"},
                          {"issuer", issuer},
                          {"issued", now - 60},
                          {"expires", now + 3600}});
  return morvel_base::json::record_text(boost::json::object{
      {"payload", payload},
      {"signature", morvel_test_support::TestPki::sign(
                        signer.key, morvel_test_support::TestPki::ticket_text(payload))},
      {"certificate", signer.certificate},
      {"intermediate", pki.intermediate().certificate}});
}

}  // namespace morvel_setlist_app_lib::bridge_authority
