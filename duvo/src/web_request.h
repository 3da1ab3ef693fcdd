// One assistant request of a paired browser link as the relay receives it, and the sink its
// events go back through. The bridge makes both; tests make their own sinks. Owns nothing.
//
//   const Result<void> done = relay->run(key, target, request, sink);
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "browser-bridge/src/grants.h"

namespace morvel_duvo::web {

struct Request {
  morvel_browser_bridge::grants::Claims claims;  // The link's claims.
  std::string name;                              // The link's display name.
  std::string path;                              // "duvo/…".
  boost::json::value body;
};

// Where one request's events go: the bridge's "stream" messages of that request. Called from
// the relay's thread; cancelled() also while the bridge cancels from its own.
class Sink {
 public:
  virtual ~Sink() = default;
  // Sends one event; false when it was not sent (another name, cancelled, too large, closed).
  virtual bool event(std::string_view name, boost::json::value data) = 0;
  // True once the browser gave the request up or its connection closed.
  virtual bool cancelled() const = 0;
};

// {"error": text}: the relay's error value.
boost::json::object error(std::string_view text);
// The browser's copy of an error value: its "error" text (at most 300 characters, else
// "Duvo niet bereikbaar") and only "reason", "retry", "outdated", "expired", "not_configured"
// and "status".
boost::json::object safe_error(const boost::json::value& value);

}  // namespace morvel_duvo::web
