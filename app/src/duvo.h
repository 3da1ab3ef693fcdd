// The desktop page's assistant: the choice of endpoint and bearer for its two commands, the
// body of `duvo_api` (one JSON request) and of `duvo_turn` (one streamed turn whose events go
// to the page's channel, closed by one "end" or "failed"). Owns nothing; each call builds its
// own client.
//
//   const Target to = TRY(duvo::target(app.cloud.get(), app.activity.get()));
//   duvo::duvo_turn(to, conversation, body, channel);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/bridge.h"
#include "base/src/result.h"
#include "browser-bridge/src/activity.h"
#include "cloud/src/service.h"

namespace morvel_setlist_app_lib::duvo {

using morvel_base::Result;

// The answer of either command whose blocking task ended abnormally.
inline constexpr std::string_view kAborted = "Duvo-aanvraag afgebroken";

struct Target {
  std::string origin;
  std::string bearer;
};

// Refuses while the application sleeps in the idle pause; the developer origin with its token
// in a headless test run that sets one; else the service origin with the online library's
// bearer. `cloud` and `activity` may be null (absent services). Thread-safe.
Result<Target> target(const morvel_cloud::Service* cloud,
                      const morvel_browser_bridge::activity::Activity* activity);

// One JSON request of the page. Blocks.
Result<boost::json::value> duvo_api(const Target& to, std::string_view method,
                                    std::string_view path,
                                    const std::optional<boost::json::value>& body);

// One turn: every event as {"event", "data"} on `on_event` (a refused message stops the
// stream), then {"event": "end"} or {"event": "failed", "data": {"error": sentence}}.
// Answers null. Blocks.
boost::json::value duvo_turn(const Target& to, std::string_view conversation,
                             const boost::json::value& body, const bridge::Channel& on_event);

}  // namespace morvel_setlist_app_lib::duvo
