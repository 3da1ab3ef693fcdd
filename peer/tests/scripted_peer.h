// A scripted band device for the extension steps' tests: it dials a real service on loopback,
// speaks the band wire by hand and walks the session up to the step under test, sending only
// what the test asks for. Tests only.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "network/src/wire.h"
#include "peer/src/session.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer::testing {

class ScriptedPeer {
 public:
  // Dials `device` with the key of `code` and swaps Hello and Reply with equal digests; the
  // Hello carries `id` (empty: a fresh one).
  ScriptedPeer(Device& device, const std::string& code, std::string id = "");

  const std::string& id() const { return hello_.id; }
  const session::Hello& hello() const { return hello_; }
  morvel_network::wire::Wire& wire() { return wire_; }

  // Reads the device's message of the next step (the device answers first) and sends
  // `answer`; returns what the device sent.
  boost::json::value answer_step(const boost::json::value& answer);
  // The cue-ownership step without a chain of its own.
  boost::json::value pass_cue_ownership();
  // The leadership step with neither record nor endpoint.
  boost::json::value pass_leadership();
  // The sample-source step without a choice.
  boost::json::value pass_sample_source();
  // The agenda step with the device's own digest sent back, so no cache is swapped.
  boost::json::value pass_agenda();

 private:
  session::Hello hello_;
  morvel_network::wire::Wire wire_;
};

}  // namespace morvel_peer::testing
