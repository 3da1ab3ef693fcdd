// The process-wide runtime that the running-app tests build lives until this program ends.
// Its services are stopped in order before then, as the app's quit does, so that none of
// their threads is still inside the TLS library when the process's own clean-up runs.
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/quit.h"

namespace morvel_setlist_app_lib {
namespace {

class StopTheRuntime : public ::testing::Environment {
 public:
  void TearDown() override {
    if (const std::shared_ptr<AppRuntime> app = built_runtime()) {
      quit::stop_services(*app);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kStopTheRuntime =
    ::testing::AddGlobalTestEnvironment(new StopTheRuntime);

}  // namespace
}  // namespace morvel_setlist_app_lib
