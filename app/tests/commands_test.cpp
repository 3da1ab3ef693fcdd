#include "app/src/commands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app_runtime.h"
#include "app/tests/page_harness.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "core/src/controller.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;

constexpr std::string_view kSong = "0b6c1a52-43f4-4b0e-9a4a-7f3d2c1e5a60";
constexpr std::string_view kNotActive = "GUI-test niet actief";

// Fills in the data folder and the controller and starts no peer. A failed create is reported with
// EXPECT because the ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<AppRuntime> runtime_in(const fs::path& data_dir) {
  auto app = std::make_shared<AppRuntime>();
  app->data_dir = data_dir;
  auto controller = morvel_show_core::Controller::create(data_dir / "library.json");
  EXPECT_TRUE(controller.has_value()) << controller.error();
  app->controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      std::string(kControllerPoisoned), std::move(controller).value());
  return app;
}

// The throwing form of parse: a malformed literal in a test fails that test at once instead of
// reaching the handler as something else.
bj::value json(std::string_view text) { return bj::parse(text); }

// Waits, with a time-out, until `path` holds something.
std::optional<std::string> wait_for_file(const fs::path& path) {
  // Polls every 10 ms for at most 10 seconds. A missing, unreadable or still empty file counts as
  // not there yet, and nullopt means the time ran out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto contents = morvel_base::files::read_file(path, 4096);
    if (contents.has_value() && !contents->empty()) {
      return *contents;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// An "open" tool in `folder` that records its arguments, one per line, in the file answered.
fs::path recording_open_tool(const fs::path& folder) {
  const fs::path record = folder / "opened";
  {
    // The inner block closes the stream, so the script is whole on disk before it is made
    // executable. The script itself writes to a ".next" file and moves it into place, so a waiting
    // test cannot read half a record.
    std::ofstream tool(folder / "xdg-open");
    tool << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".next && mv "
         << record.string() << ".next " << record.string() << "\n";
  }
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  return record;
}

// Gives each test its own data folder, controller and page. The handler is handed to the page
// first and the states are registered afterwards, in the constructor's body, before a test makes
// its first call.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : app_(runtime_in(data_.path())), page_(commands_.handler()) {
    commands_.register_states(app_);
  }

  // The order is needed: app_ is built from the path of data_, and page_ takes its handler from
  // commands_. Destruction runs the other way, so the page goes first and the folder last.
  TempFolder data_{"commands-test"};
  std::shared_ptr<AppRuntime> app_;
  Commands commands_;
  PageHarness page_;
};

TEST_F(CommandsTest, ShowApiDrivesTheControllerAsThePageDoes) {
  bj::value state;
  ASSERT_TRUE(resolved(page_.call("show_api", json(R"({"path":"state"})")), &state));
  EXPECT_EQ(state.at("songs"), bj::array());

  bj::object edit;
  edit["song"] = {{"id", kSong}, {"title", "Zoutelande"}};
  edit["heads"] = bj::array();
  bj::value edited;
  ASSERT_TRUE(resolved(page_.call("show_api", {{"path", "song/edit"}, {"body", edit}}), &edited));
  ASSERT_EQ(edited.at("songs").as_array().size(), 1u);
  EXPECT_EQ(edited.at("songs").at(0).at("title"), "Zoutelande");
  EXPECT_TRUE(fs::is_regular_file(data_.path() / "library.json"));

  bj::value selected;
  // This answer wraps the library in "state", whereas "state" and "song/edit" answer with it at
  // the top level.
  ASSERT_TRUE(resolved(page_.call("show_api", {{"path", "song/select"}, {"body", {{"id", kSong}}}}),
                       &selected));
  EXPECT_EQ(selected.at("state").at("current"), bj::value(kSong));

  // A body of null is no body; a refused action answers the controller's sentence.
  bj::value again;
  ASSERT_TRUE(resolved(page_.call("show_api", json(R"({"path":"state","body":null})")), &again));
  EXPECT_EQ(again.at("current"), bj::value(kSong));
  EXPECT_EQ(rejection(page_.call("show_api", json(R"({"path":"song/select","body":{}})"))),
            rejection(page_.call("show_api", json(R"({"path":"song/select"})"))));
}

TEST_F(CommandsTest, RefusesNamesItDoesNotRunWithTheShellsUnknownCommandText) {
  // Names are matched exactly: another case, a hyphen or a space at either end makes a different
  // name. The arguments are valid for show_api, so only the name can cause the refusal, which
  // repeats it untrimmed.
  const std::string_view names[] = {"Show_api", "SHOW_API", "show_api ",        " show_api",
                                    "",         "show-api", "App_update_check", "app_update_open "};
  for (const std::string_view name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rejection(page_.call(name, json(R"({"path":"state"})"))),
              "Onbekende opdracht " + std::string(name));
  }
}

TEST_F(CommandsTest, RefusesMissingAndIllTypedArgumentsWithTheShellsText) {
  struct Case {
    std::string_view command, args, sentence;
  };
  // A key that is absent gives "mist"; a key with the wrong type gives "kreeg een ongeldig". Null
  // counts as a wrong type for path, yet is accepted for confirmedRelease: with null there and 1
  // for confirmed, the sentence blames confirmed. This fixture sets up no GUI test, and the qa
  // commands still complain about their arguments, so those are read first.
  const Case cases[] = {
      {"show_api", R"({})", "Opdracht show_api mist het argument path"},
      {"show_api", R"({"body":{}})", "Opdracht show_api mist het argument path"},
      {"show_api", R"({"path":3})", "Opdracht show_api kreeg een ongeldig argument path"},
      {"show_api", R"({"path":null})", "Opdracht show_api kreeg een ongeldig argument path"},
      {"show_api", R"({"path":["state"]})", "Opdracht show_api kreeg een ongeldig argument path"},
      {"show_api", R"({"path":{"__morvelChannel":4}})",
       "Opdracht show_api kreeg een ongeldig argument path"},
      {"qa_window", R"({})", "Opdracht qa_window mist het argument action"},
      {"app_update_check", R"({})", "Opdracht app_update_check mist het argument force"},
      {"app_update_check", R"({"force":"ja"})",
       "Opdracht app_update_check kreeg een ongeldig argument force"},
      {"app_update_download", R"({"confirmed":true})",
       "Opdracht app_update_download mist het argument confirmedRelease"},
      {"app_update_download", R"({"confirmedRelease":null,"confirmed":1})",
       "Opdracht app_update_download kreeg een ongeldig argument confirmed"},
      {"qa_window", R"({"action":true})", "Opdracht qa_window kreeg een ongeldig argument action"},
      {"qa_report", R"({})", "Opdracht qa_report mist het argument result"},
      {"support_api", R"({"op":"diagnose"})", "Opdracht support_api mist het argument input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    EXPECT_EQ(rejection(page_.call(c.command, json(c.args))), c.sentence);
  }
}

// No register_states here, so the handler has no library to work on. The path matters even then:
// "member-profile/cloud" is refused with a sentence of its own, while "state" and the onboarding
// poll name the absent library.
TEST(Commands, ShowApiBeforeTheStatesAreRegisteredRefuses) {
  Commands commands;
  PageHarness page(commands.handler());
  EXPECT_EQ(rejection(page.call("show_api", json(R"({"path":"state"})"))),
            "Opdracht show_api mist de gedeelde toestand bibliotheek");
  EXPECT_EQ(rejection(page.call("show_api", json(R"({"path":"member-profile/cloud"})"))),
            "Diredadi is nog niet gestart");
  EXPECT_EQ(rejection(page.call("onboarding_api", json(R"({"action":"poll","body":null})"))),
            "Opdracht onboarding_api mist de gedeelde toestand bibliotheek");
}

TEST(Commands, TheRouterTimerHearsOfEachShowApiCallAfterItsAnswer) {
  const TempFolder data("commands-timer");
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> heard;  // Guarded by mutex.
  // The callback below reads page, but page can only be made from the handler of commands, hence
  // the optional that is filled later. No call may be sent before emplace. commands is declared
  // after what its callback uses, so it is destroyed before them.
  std::optional<PageHarness> page;
  bool answered_before = false;  // Whether the page had its answer when the timer heard of it.
  Commands commands(2, [&](std::string_view path, std::chrono::nanoseconds took) {
    const std::lock_guard lock(mutex);
    // The delivery for this call must already be counted while heard does not hold it yet. With
    // one call heard before, two deliveries have to be there.
    answered_before = page->deliveries().size() == heard.size() + 1;
    heard.emplace_back(std::string(path), took);
  });
  commands.register_states(runtime_in(data.path()));
  page.emplace(commands.handler());
  ASSERT_TRUE(resolved(page->call("show_api", json(R"({"path":"state"})"))));
  EXPECT_FALSE(rejection(page->call("show_api", json(R"({"path":"geen/actie"})"))).empty());
  // The timer runs after the answer, so having both answers does not mean both calls were heard.
  // The lock is taken anew in each round, which lets the callback in between.
  ASSERT_TRUE(morvel_test_support::eventually([&] {
    const std::lock_guard lock(mutex);
    return heard.size() == 2;
  }));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(heard[0].first, "state");
  EXPECT_EQ(heard[1].first, "geen/actie");  // Refusals are timed too.
  EXPECT_GT(heard[0].second.count(), 0);
  EXPECT_TRUE(answered_before);
}

TEST_F(CommandsTest, MessagesThePageCannotHaveWrittenAreRefusedOrDropped) {
  // A message is a call id, a space and a JSON object with a text command and an object args. In
  // these the id 7 can be read, so the refusal can be addressed to it. Absent args are not taken
  // as empty, and a repeated key is refused.
  const std::string_view unreadable[] = {
      R"(7 {"command":"show_api","args":{"path":"state"})",  // Cut off.
      R"(7 {"command":"show_api","args":[]})",
      R"(7 {"command":"show_api"})",
      R"(7 {"command":3,"args":{}})",
      R"(7 {"command":"show_api","command":"qa_report","args":{}})",
      "7 [1,2]",
  };
  for (const std::string_view message : unreadable) {
    SCOPED_TRACE(message);
    // A fresh page for each message, so that answer 7 cannot be left over from the one before.
    PageHarness page(commands_.handler());
    page.send_raw(message);
    EXPECT_EQ(rejection(page.answer(7)), "De opdracht van de pagina is onleesbaar");
  }
  // Without a readable id there is no call to answer, so nothing is delivered at all.
  PageHarness page(commands_.handler());
  page.send_raw(R"({"command":"show_api","args":{"path":"state"}})");  // No call id.
  page.send_raw(R"(x7 {"command":"show_api","args":{"path":"state"}})");
  EXPECT_TRUE(page.deliveries().empty());
}

// The whole text is compared, so an added or dropped field fails the test too. The version is
// written out here and has to follow the one the command answers.
TEST_F(CommandsTest, AppUpdateInfoNamesThisBuild) {
  bj::value info;
  ASSERT_TRUE(resolved(page_.call("app_update_info", bj::object()), &info));
  EXPECT_EQ(morvel_base::json::record_text(info),
            R"({"app":"diredadi","current":"0.9.56","platform":"mac","status":"idle"})");
}

TEST_F(CommandsTest, UpdateCommandsNeedADownloadsDirectoryAndAConfirmation) {
  // Both variables are cleared because the next test shows XDG_DOWNLOAD_DIR is enough without
  // HOME; one left over from the runner could supply a directory.
  const ScopedEnv no_downloads("XDG_DOWNLOAD_DIR", std::nullopt);
  const ScopedEnv no_home("HOME", std::nullopt);
  // Unconfirmed: refused before anything else is looked at.
  EXPECT_EQ(
      rejection(page_.call("app_update_download",
                           json(R"({"confirmedRelease":{"version":"0.9.57"},"confirmed":false})"))),
      "Bevestig eerst de update-download");
  // The null release is not what is refused here: the downloads directory is looked for first.
  EXPECT_EQ(rejection(page_.call("app_update_download",
                                 json(R"({"confirmedRelease":null,"confirmed":true})"))),
            "Downloadmap niet beschikbaar");
  EXPECT_EQ(rejection(page_.call("app_update_open", bj::object())), "Downloadmap niet beschikbaar");
}

TEST_F(CommandsTest, AppUpdateOpenHandsTheUpdateFolderToTheOpenTool) {
  TempFolder tools{"commands-open"};
  const fs::path record = recording_open_tool(tools.path());
  // The space is deliberate. The tool writes one line per argument, so a path split at the space
  // would be recorded as two lines.
  const fs::path downloads = tools.path() / "Mijn downloads";
  {
    // The test's folder comes first, so its xdg-open is found before an installed one. The system
    // folders stay on PATH because the script needs mv.
    const ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    const ScopedEnv home("HOME", std::nullopt);
    const ScopedEnv folder("XDG_DOWNLOAD_DIR", downloads.string());
    bj::value answer;
    ASSERT_TRUE(resolved(page_.call("app_update_open", bj::object()), &answer));
    EXPECT_TRUE(answer.is_null());
  }
  // The folder was never made; the tool gets it all the same, as one argument.
  EXPECT_EQ(wait_for_file(record), (downloads / "MORVEL Updates" / "diredadi").string() + "\n");
  EXPECT_FALSE(fs::exists(downloads));
  {
    // This folder does not exist, so no open tool can be found and starting it fails.
    const ScopedEnv path("PATH", tools.path().string() + "/nergens");
    const ScopedEnv folder("XDG_DOWNLOAD_DIR", downloads.string());
    EXPECT_EQ(rejection(page_.call("app_update_open", bj::object())),
              "Downloadmap kon niet openen");
  }
}

TEST_F(CommandsTest, OpenStartpuntStartsTheOpenToolWithTheStartPageAsItsOneArgument) {
  TempFolder tools{"commands-test"};
  const fs::path record = recording_open_tool(tools.path());
  {
    const ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    bj::value answer;
    ASSERT_TRUE(resolved(page_.call("open_startpunt", bj::object()), &answer));
    EXPECT_TRUE(answer.is_null());
  }
  // One line with one newline proves a single argument. The file is awaited because the tool runs
  // as a separate process.
  EXPECT_EQ(wait_for_file(record), "https://app.morvel.nl/start\n");

  const ScopedEnv no_tool("PATH", (tools.path() / "missing").string());
  EXPECT_EQ(rejection(page_.call("open_startpunt", bj::object())), "Browser kon niet openen");
}

// --- The GUI test hook's commands and its rules for an active test ---

class QaTest : public CommandsTest {
 protected:
  // The base class is built first, so the controller already exists on data_ when the variables
  // are set. HOME points at a temporary folder with the QA folder beneath it, and MORVEL_SHOW_DATA
  // names the controller's own folder. The last two variables are cleared so that the runner's
  // values cannot play a part.
  QaTest()
      : base_(home_.path() / "Documents" / "MORVEL-build" / "qa"),
        folder_(base_ / "run"),
        home_env_("HOME", home_.path().string()),
        qa_env_("MORVEL_QA_DIR", folder_.string()),
        show_env_("MORVEL_SHOW_DATA", data_.path().string()),
        recorder_env_("MORVEL_RECORDER_DATA", std::nullopt),
        sorvane_env_("SORVANE_NATIVE_DATA", std::nullopt) {
    fs::create_directories(folder_);
  }

  // Answers nullopt for a missing file and for a failed read alike. The read limit is twice the
  // report limit, which leaves room to read a file of exactly the largest size.
  std::optional<std::string> result_file() {
    const auto contents =
        morvel_base::files::read_file_if_exists(folder_ / "result.json", 2 * mac_qa_limit());
    return contents.has_value() ? *contents : std::nullopt;
  }
  // 4 x 1024 x 1024 bytes, the largest report that is accepted.
  static std::size_t mac_qa_limit() { return 4194304; }

  TempFolder home_{"commands-test"};
  // base_ is made from home_, folder_ from base_, and the variables from these, so the
  // declarations must keep this order.
  const fs::path base_;
  const fs::path folder_;
  ScopedEnv home_env_;
  ScopedEnv qa_env_;
  ScopedEnv show_env_;
  ScopedEnv recorder_env_;
  ScopedEnv sorvane_env_;
};

// Clearing MORVEL_SHOW_DATA alone ends the active test, though the QA folder is still named and
// present. "hide" gets this sentence too, and not the one for an unknown action, so the active
// test is checked before the action.
TEST_F(QaTest, CommandsRefuseWhenNoTestIsActive) {
  const ScopedEnv no_data("MORVEL_SHOW_DATA", std::nullopt);
  EXPECT_EQ(rejection(page_.call("qa_window", json(R"({"action":"show"})"))), kNotActive);
  EXPECT_EQ(rejection(page_.call("qa_window", json(R"({"action":"hide"})"))), kNotActive);
  EXPECT_EQ(rejection(page_.call("qa_report", json(R"({"result":{"ok":true}})"))), kNotActive);
  EXPECT_FALSE(fs::exists(folder_ / "result.json"));
}

// Here a test is active, so the action itself is judged. It is compared exactly: "Show", "show "
// and "CLOSE" are all unknown.
TEST_F(QaTest, WindowProbeKnowsOnlyShowAndClose) {
  const std::string_view unknown[] = {"hide", "Show", "show ", "", "CLOSE"};
  for (const std::string_view action : unknown) {
    SCOPED_TRACE(action);
    bj::object args;
    args["action"] = action;
    EXPECT_EQ(rejection(page_.call("qa_window", args)), "Onbekende vensterproef");
  }
}

TEST_F(QaTest, ReportReplacesTheResultWhole) {
  ASSERT_TRUE(resolved(page_.call("qa_report", json(R"({"result":{"b":1,"a":[true,null]}})"))));
  // The keys come out sorted, b and a having been sent in the other order, so the file does not
  // depend on how the page ordered them.
  EXPECT_EQ(result_file(), R"({"a":[true,null],"b":1})");
  EXPECT_FALSE(fs::exists(folder_ / "result.next"));

  // Any JSON value is a result, null included.
  ASSERT_TRUE(resolved(page_.call("qa_report", json(R"({"result":null})"))));
  EXPECT_EQ(result_file(), "null");
}

TEST_F(QaTest, ReportTakesExactlyFourMebibytes) {
  // A JSON string of n characters is n + 2 bytes with its quotation marks.
  const std::string at_limit(mac_qa_limit() - 2, 'x');
  // The limit counts the serialized bytes: 4194302 characters and two quotation marks make
  // 4194304, which is accepted. One more character makes 4194305, which is refused.
  bj::object args;
  args["result"] = at_limit;
  ASSERT_TRUE(resolved(page_.call("qa_report", args)));
  const std::optional<std::string> written = result_file();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), mac_qa_limit());

  args["result"] = at_limit + "x";
  EXPECT_EQ(rejection(page_.call("qa_report", args)), "Testresultaat te groot");
  EXPECT_EQ(result_file(), written);  // The old result stays.
  EXPECT_FALSE(fs::exists(folder_ / "result.next"));
}

// A directory stands where the next result is first written, so the report fails before
// result.json is touched and the earlier 1 survives.
TEST_F(QaTest, ReportFailureKeepsTheOldResult) {
  ASSERT_TRUE(resolved(page_.call("qa_report", json(R"({"result":1})"))));
  fs::create_directory(folder_ / "result.next");  // Nothing can be written there now.
  const std::string error = rejection(page_.call("qa_report", json(R"({"result":2})")));
  // Only the part that marks a system error is checked, as the rest of the text depends on the
  // error that occurred.
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  EXPECT_EQ(result_file(), "1");
}

}  // namespace
}  // namespace morvel_setlist_app_lib::commands
