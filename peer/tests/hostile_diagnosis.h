// A received diagnosis of just under 16 KB built against the redaction: texts of a device
// code label followed by blanks and a comma, and one of opening quotes only, that once made
// the engine backtrack over each run of blanks and from each quote. Tests and benchmarks
// only.
#pragma once

#include <boost/json/value.hpp>

namespace morvel_peer::testing {

// Its one app, "recorder", logs six such texts.
boost::json::value hostile_diagnosis();

}  // namespace morvel_peer::testing
