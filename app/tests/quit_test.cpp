#include "app/src/quit.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/src/threads.h"

namespace morvel_setlist_app_lib::quit {
namespace {

using namespace std::chrono_literals;

// The process under test ends in these, so each runs in a child of its own; "threadsafe"
// starts that child afresh rather than forking a process that already runs threads.
class QuitDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitDeath, AStopThatHangsEndsTheProcessOnceThePatienceHasPassed) {
  EXPECT_EXIT(
      {
        Quit quit(1s);
        quit.request([] { std::this_thread::sleep_for(1h); });
      },  // Leaving the block waits for the work: only the watch can end it.
      ::testing::ExitedWithCode(kForcedExit),
      "Diredadi-app sluit direct af: de diensten waren na 1 s nog niet gestopt");
}

TEST_F(QuitDeath, ASecondRequestWhileStoppingEndsTheProcessAtOnce) {
  // The patience is far longer than the test's time-out: only the second request ends it.
  EXPECT_EXIT(
      {
        Quit quit(1h);
        quit.request([] { std::this_thread::sleep_for(1h); });
        quit.request([] {});
      },
      ::testing::ExitedWithCode(kForcedExit),
      "Diredadi-app sluit direct af: een tweede verzoek om te stoppen kwam tijdens het "
      "afsluiten");
}

TEST(Quit, AStopInTimeRunsOnItsOwnThreadAndReleasesTheWatch) {
  std::promise<std::string> ran_on;
  std::future<std::string> thread_name = ran_on.get_future();
  {
    Quit quit(1s);
    quit.request([&ran_on] { ran_on.set_value(morvel_base::threads::current_thread_name()); });
  }
  // Leaving the block released the watch; had it not, the watch would have ended this
  // process before the block was left.
  EXPECT_EQ(thread_name.get(), "morvel-quit");
}

}  // namespace
}  // namespace morvel_setlist_app_lib::quit
