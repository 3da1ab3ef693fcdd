// What the tests of the running bridge share: the test band's certificate authority as a
// program (a signed bundle for the bridge's certificate request) and a shell command's output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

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
// "bridge/certificate-request" answer, for the band `namespace_` (the program's own default,
// "band", when empty). Its root certificate is `authority`/root.pem.
inline std::string signed_bundle(const std::filesystem::path& authority,
                                 const boost::json::value& answer,
                                 const std::string& namespace_ = "") {
  const std::filesystem::path request = authority / "request.json";
  std::filesystem::create_directories(authority);
  std::ofstream(request) << boost::json::serialize(answer);
  const std::string command =
      std::string(MORVEL_TEST_PKI_BUNDLE) + " '" + authority.string() + "' '" + request.string() +
      "'" + (namespace_.empty() ? std::string() : " --namespace '" + namespace_ + "'");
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

}  // namespace morvel_setlist_app_lib::bridge_authority
