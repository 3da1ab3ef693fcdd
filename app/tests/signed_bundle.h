// The test band's certificate authority for the running application's tests, as the program
// test_support/tools/test_pki_bundle (MORVEL_TEST_PKI_BUNDLE). Tests only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace morvel_setlist_app_lib::testing_support {

// The test band's certificate authority, as a program: the bundle for a request answer.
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

}  // namespace morvel_setlist_app_lib::testing_support
