// The band-mixer app "Sorvane" for the running application's tests and the page flows, which
// cannot run it here: its companion server in <data folder> (the folder SORVANE_NATIVE_DATA
// names for this app), answering wake and "diagnostics" in the management role <role>
// ("beheer", "member", or "-" for none). Writes "ready" once it listens; then reads one
// command per line from standard input and writes one JSON line per command: a query in the
// companion form ("diagnostics", {"support":{"input":{...}}}, ...) is sent to this app and
// answered {"value": ...} or {"error": "..."}; "role <role>" changes the role and answers
// {"role": ...}. Ends at the end of its input. Tests only.
//
//   band_mixer_stand_in <data folder> <role>
#include <boost/json.hpp>
#include <iostream>
#include <string>

#include "base/src/json.h"
#include "network/src/companion_endpoint.h"
#include "test_support/band_mixer.h"

namespace {

namespace bj = boost::json;
namespace companion = morvel_network::companion;

std::string role_word(std::string word) { return word == "-" ? std::string() : word; }

bj::value answer_line(morvel_test_support::BandMixerStandIn& mixer, const std::string& line) {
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
  if (argc != 3) {
    std::cerr << "usage: band_mixer_stand_in <data folder> <role>\n";
    return 2;
  }
  auto mixer = morvel_test_support::BandMixerStandIn::start(argv[1], role_word(argv[2]));
  if (!mixer.has_value()) {
    std::cerr << mixer.error() << '\n';
    return 1;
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
