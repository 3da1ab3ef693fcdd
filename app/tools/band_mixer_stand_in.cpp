// The band-mixer app "Sorvane" for the running application's tests and the page flows, which
// cannot run it here: its companion server in <data folder> (the folder SORVANE_NATIVE_DATA
// names for this app), answering wake and "diagnostics" in the management role <role>
// ("beheer", "member", or "-" for none). Writes "ready" once it listens; then reads one
// command per line from standard input and writes one JSON line per command: a query in the
// companion form ("diagnostics", {"support":{"input":{...}}}, ...) is sent to this app and
// answered {"value": ...} or {"error": "..."}; "role <role>" changes the role and answers
// {"role": ...}; "tool <actor> <body>" calls this app's assistant tool <body> (JSON) as the
// actor <actor> and answers {"value": ...} or {"error": "..."}. Ends at the end of its input.
// With --tools it also runs its own tool server (duvo-local.json in <data folder>);
// --ready-after-ms <n> starts that server only after n ms, --never-ready never starts it
// (the app answers on the companion link but its tool link is never ready), and
// --drop-execute ends the program when an execute arrives, before it replies. Tests only.
//
//   band_mixer_stand_in <data folder> <role> [--tools] [--ready-after-ms <n>] [--never-ready]
//                       [--drop-execute]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/src/json.h"
#include "network/src/companion_endpoint.h"
#include "test_support/band_mixer.h"

namespace {

namespace bj = boost::json;
namespace companion = morvel_network::companion;

std::string role_word(std::string word) { return word == "-" ? std::string() : word; }

// "tool <actor> <body>": this app's tool, called as the band-mixer app calls it.
bj::value tool_line(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    return bj::object{{"error", "tool <actor> <body>"}};
  }
  const auto body = morvel_base::json::parse(rest.substr(space + 1), 1 << 20);
  if (!body.has_value()) {
    return bj::object{{"error", body.error()}};
  }
  auto answered = morvel_test_support::BandMixerStandIn::call_tool(rest.substr(0, space), *body);
  if (!answered.has_value()) {
    return bj::object{{"error", answered.error()}};
  }
  return bj::object{{"value", std::move(*answered)}};
}

bj::value answer_line(morvel_test_support::BandMixerStandIn& mixer, const std::string& line) {
  if (line.starts_with("tool ")) {
    return tool_line(std::string_view(line).substr(5));
  }
  if (line.starts_with("role ")) {
    const std::string role = role_word(line.substr(5));
    mixer.set_role(role);
    return bj::object{{"role", role}};
  }
  const auto json = morvel_base::json::parse(line, 1 << 20);
  if (!json.has_value()) {
    return bj::object{{"error", json.error()}};
  }
  const auto query = companion::read_query(*json);
  if (!query.has_value()) {
    return bj::object{{"error", query.error()}};
  }
  auto answered = morvel_test_support::BandMixerStandIn::ask(*query);
  if (!answered.has_value()) {
    return bj::object{{"error", answered.error()}};
  }
  return bj::object{{"value", std::move(*answered)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: band_mixer_stand_in <data folder> <role> [options]\n";
    return 2;
  }
  bool tools = false;
  morvel_test_support::BandMixerStandIn::ToolOptions options;
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--tools") {
      tools = true;
    } else if (option == "--ready-after-ms" && i + 1 < argc) {
      options.ready_after = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (option == "--never-ready") {
      options.never_ready = true;
    } else if (option == "--drop-execute") {
      options.on_execute = [] { std::_Exit(3); };  // The mixer app gone before its reply.
    } else {
      std::cerr << "unknown option " << option << '\n';
      return 2;
    }
  }
  auto mixer = morvel_test_support::BandMixerStandIn::start(argv[1], role_word(argv[2]));
  if (!mixer.has_value()) {
    std::cerr << mixer.error() << '\n';
    return 1;
  }
  if (tools) {
    if (const auto started = (*mixer)->start_tools(std::move(options)); !started.has_value()) {
      std::cerr << started.error() << '\n';
      return 1;
    }
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) {
      continue;
    }
    std::cout << morvel_base::json::canonical_text(answer_line(**mixer, line)) << std::endl;
  }
  return 0;
}
