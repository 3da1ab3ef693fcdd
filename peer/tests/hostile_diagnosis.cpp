/*
 * Builds a diagnosis whose size comes almost wholly from six log texts.
 */
#include "peer/tests/hostile_diagnosis.h"

#include <string>

#include <boost/json.hpp>

namespace morvel_peer::testing {

boost::json::value hostile_diagnosis() {
  boost::json::array logs;
  for (int i = 0; i < 5; ++i) {
    // 10 + 2037 + 1 = 2048 bytes a text.
    logs.emplace_back("koppelcode" + std::string(2037, ' ') + ",");
  }
  std::string quotes;
  for (int i = 0; i < 1800; ++i) {
    // Three bytes each, 5400 in all; with the 10240 above, 15640.
    quotes += "\xE2\x80\x9C";
  }
  logs.emplace_back(quotes);
  return {{"protocol", "morvel-diagnose-1"},
          {"generated_at", 1},
          {"member", "Harlo"},
          {"apps", boost::json::array{boost::json::object{{"app", "recorder"}, {"logs", logs}}}}};
}

}  // namespace morvel_peer::testing
