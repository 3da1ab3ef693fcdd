// Every action of the controller and every path of the page's router has a door: some code
// outside the controller and outside the tests sends it (the desktop page, the browser client,
// the bridge, the assistant link or a native service). An action that only its tests call is
// a feature nobody can use. The few actions that are meant to have no caller stand in
// kWithoutDoor with the reason.
//
// The actions are read from the sources the way the controller and the router know them: every
// quoted path in the controller's dispatch files that the controller does not answer as an
// unknown action, and every whole-path row of the router's tables.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/result.h"
#include "core/src/controller.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace fs = std::filesystem;
using morvel_base::Result;
using morvel_show_core::Controller;

// The actions that no code outside the tests sends, each with why that is right.
struct WithoutDoor {
  std::string_view action;
  std::string_view reason;
};
constexpr WithoutDoor kWithoutDoor[] = {
    {"sync/versions",
     "no conflict persists: every merge of the peer link, the online library and the browsers "
     "joins the heads at once"},
    {"sync/resolve", "as sync/versions: there is never a conflict left to resolve"},
    {"set/duration", "the page and the assistant plan through set/plan; nobody asks for it"},
    {"library/import_bundle",
     "the BandHelper import reaches it inside the controller; no caller sends a bundle itself"},
    {"library/preview_bundle", "as library/import_bundle, for the BandHelper preview"},
    {"sync/import",
     "the peer link and the online library merge through Controller::import_store, the same "
     "merge on a store they read and checked themselves; sync/import_text reaches it inside "
     "the controller"},
    {"companion/ensure",
     "the door for the pages of the maker's apps; this page's own needs of a sibling (sign-in, "
     "the assistant's tools, the recorder's samples) wake it from the native services that "
     "need it"},
};

const fs::path kRoot = MORVEL_SOURCE_ROOT;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `source` without its comments (// to the end of the line, /* ... */), quoted texts kept
// whole, so a path a comment names is no caller. Good enough for C++ and the page's scripts.
std::string without_comments(std::string_view source) {
  std::string kept;
  kept.reserve(source.size());
  char quote = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    const char next = i + 1 < source.size() ? source[i + 1] : '\0';
    if (quote != 0) {
      kept += c;
      if (c == '\\' && next != '\0') {
        kept += next;
        ++i;
      } else if (c == quote || (c == '\n' && quote != '`')) {
        quote = 0;
      }
    } else if (c == '/' && next == '/') {
      i = source.find('\n', i);
      if (i == std::string_view::npos) {
        break;
      }
      kept += '\n';
    } else if (c == '/' && next == '*') {
      const std::size_t end = source.find("*/", i + 2);
      if (end == std::string_view::npos) {
        break;
      }
      i = end + 1;
    } else {
      if (c == '"' || c == '\'' || c == '`') {
        quote = c;
      }
      kept += c;
    }
  }
  return kept;
}

std::vector<fs::path> files_under(const fs::path& folder, const std::set<std::string>& endings) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().generic_string();
    if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos ||
        path.find("/test/") != std::string::npos ||
        path.find("/node_modules/") != std::string::npos) {
      continue;
    }
    if (endings.contains(entry.path().extension().string())) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Every quoted text shaped like an action path ("song/edit", "view/layer/save") in `source`.
std::set<std::string> quoted_paths(const std::string& source) {
  static const std::regex kPath(R"re("([a-z][a-z_-]*/[a-z_/]*[a-z_])")re");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kPath);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

bool unknown_action(const Result<boost::json::value>& answer) {
  if (answer.has_value()) {
    return false;
  }
  const std::string& sentence = answer.error();
  return sentence.starts_with("Onbekende ") && sentence.ends_with("actie");
}

// The controller's actions: the quoted paths of its dispatch files that it answers as
// something other than an unknown action (each asked once, with an empty body, on a fresh
// library).
std::set<std::string> controller_actions() {
  std::set<std::string> candidates = {"state"};
  for (const fs::path& file : files_under(kRoot / "core/src/controller", {".cpp"})) {
    candidates.merge(quoted_paths(without_comments(read_text(file))));
  }
  const morvel_test_support::TempFolder folder("action-doors");
  Result<Controller> controller = Controller::create(folder.path() / "library.json");
  EXPECT_TRUE(controller.has_value()) << controller.error();
  std::set<std::string> actions;
  if (!controller.has_value()) {
    return actions;
  }
  for (const std::string& candidate : candidates) {
    if (!unknown_action(controller->api(candidate, boost::json::object()))) {
      actions.insert(candidate);
    }
  }
  return actions;
}

// The router's own rows: the whole paths of its route tables (its prefix rows hand a family
// to a service whose actions are that service's).
std::set<std::string> router_paths() {
  const std::string source = without_comments(read_text(kRoot / "app/src/show_api.cpp"));
  static const std::regex kRow(R"re(Route\{"([^"]+)",\s*Match::Whole)re");
  std::set<std::string> paths;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kRow);
       it != std::sregex_iterator(); ++it) {
    paths.insert((*it)[1].str());
  }
  return paths;
}

// Everything that may send an action, without comments, tests and the router's own tables.
std::map<fs::path, std::string> doors() {
  const std::set<std::string> native = {".cpp", ".h"};
  const std::set<std::string> page = {".js", ".mjs", ".html"};
  const std::pair<const char*, const std::set<std::string>*> places[] = {
      {"web/src", &page},                 // The desktop page.
      {"browser-client/web/src", &page},  // The band member's browser client.
      {"browser-client/core", &native},   // Its show core.
      {"browser-client/core/js", &page},  //
      {"browser-bridge/src", &native},    // The bridge.
      {"duvo/src", &native},              // The assistant link.
      {"app/src", &native},               // The application's native services.
      {"peer/src", &native},              //
      {"cloud/src", &native},             //
      {"output/src", &native},            //
      {"network/src", &native},           //
  };
  std::map<fs::path, std::string> texts;
  for (const auto& [folder, endings] : places) {
    for (const fs::path& file : files_under(kRoot / folder, *endings)) {
      std::string text = without_comments(read_text(file));
      if (file.filename() == "show_api.cpp") {
        // The router's table names every path it routes; that is no caller.
        text = std::regex_replace(text, std::regex(R"re(Route\{"[^"]+",)re"), "Route{");
      }
      texts.emplace(file, std::move(text));
    }
  }
  return texts;
}

bool has_caller(const std::map<fs::path, std::string>& texts, const std::string& action) {
  for (const char quote : {'"', '\'', '`'}) {
    const std::string quoted = quote + action + quote;
    for (const auto& [file, text] : texts) {
      if (text.find(quoted) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

TEST(ActionDoors, EveryActionHasACallerOrAReasonForNone) {
  std::set<std::string> actions = controller_actions();
  // A reading that found next to nothing has read the wrong files, not found every door.
  for (const char* known : {"state", "song/edit", "set/save", "view/settings", "smart/save",
                            "agenda/import_ics", "library/import_songs", "device/rename"}) {
    EXPECT_TRUE(actions.contains(known)) << known << " not read as a controller action";
  }
  const std::set<std::string> routed = router_paths();
  for (const char* known : {"gateway/status", "activity/touch", "companion/ensure", "sync/now"}) {
    EXPECT_TRUE(routed.contains(known)) << known << " not read as a row of the router";
  }
  actions.insert(routed.begin(), routed.end());

  const std::map<fs::path, std::string> texts = doors();
  std::vector<std::string> missing;
  for (const std::string& action : actions) {
    const auto exempt = std::find_if(std::begin(kWithoutDoor), std::end(kWithoutDoor),
                                     [&](const WithoutDoor& w) { return w.action == action; });
    const bool called = has_caller(texts, action);
    if (exempt != std::end(kWithoutDoor)) {
      EXPECT_FALSE(called) << action << " has a caller now: take it off the list without doors";
    } else if (!called) {
      missing.push_back(action);
    }
  }
  for (const WithoutDoor& exempt : kWithoutDoor) {
    EXPECT_TRUE(actions.contains(std::string(exempt.action)))
        << exempt.action << " is no action any more: take it off the list without doors";
  }
  std::string named;
  for (const std::string& action : missing) {
    named += "\n  " + action;
  }
  EXPECT_TRUE(missing.empty()) << "actions that nothing outside the tests sends:" << named;
}

}  // namespace
}  // namespace morvel_setlist_app_lib
