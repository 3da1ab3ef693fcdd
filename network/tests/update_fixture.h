// The update server's stand-in for the update tests, reached the way a headless run of the
// application reaches it: the service's stand-in on 127.0.0.1 with the update routes, and the
// test transport's variables pointing at it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "network/src/test_transport.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"
#include "test_support/update_server.h"

namespace morvel_network::updates {

class UpdateStandIn : public ::testing::Test {
 protected:
  UpdateStandIn()
      : stand_in_(folder_.path()),
        server_(stand_in_),
        headless_("MORVEL_SHOW_HEADLESS", "1"),
        port_(kServicePortVariable, std::to_string(stand_in_.port())),
        ca_(kServiceCaFileVariable, stand_in_.ca_file().string()) {}

  // The requests for `target` seen so far.
  std::size_t requests_for(std::string_view target) const {
    std::size_t count = 0;
    for (const auto& request : stand_in_.requests()) {
      count += request.target == target ? 1 : 0;
    }
    return count;
  }
  std::size_t index_requests() const { return requests_for("/downloads/updates.json"); }

  morvel_test_support::TempFolder folder_{"updates-server"};
  morvel_test_support::HttpsStandIn stand_in_;
  morvel_test_support::UpdateServer server_;
  morvel_test_support::ScopedEnv headless_;
  morvel_test_support::ScopedEnv port_;
  morvel_test_support::ScopedEnv ca_;
};

}  // namespace morvel_network::updates
