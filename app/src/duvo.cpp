/*
 * Chooses where an assistant request goes and with which bearer, then passes it on to morvel_duvo.
 * A caller first gets a Target and hands it to duvo_api for a single answer or to duvo_turn for a
 * stream of events.
 */
#include "app/src/duvo.h"

#include <cstdlib>

#include <boost/json.hpp>

#include "cloud/src/origin.h"
#include "duvo/src/lib.h"
#include "duvo/src/turn.h"

namespace morvel_setlist_app_lib::duvo {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

}  // namespace

Result<Target> target(const morvel_cloud::Service* cloud,
                      const morvel_browser_bridge::activity::Activity* activity) {
  // Checked first, so a sleeping app also refuses when a developer origin is set.
  if (activity != nullptr && activity->sleeping()) {
    return Error("App gepauzeerd na zes uur; open de app opnieuw");
  }
  if (std::optional<std::string> developer = morvel_duvo::dev_origin(); developer.has_value()) {
    const char* token = std::getenv(morvel_duvo::kDevTokenVariable);
    // With a developer origin set, a missing token is an error. It does not fall back to the
    // service origin, and the online library's bearer is not asked for.
    if (token == nullptr) {
      return Error("Testbackend ingesteld maar MORVEL_DUVO_DEV_TOKEN ontbreekt");
    }
    return Target{std::move(*developer), token};
  }
  std::optional<std::string> bearer =
      cloud != nullptr ? cloud->bridge_token() : std::optional<std::string>();
  if (!bearer.has_value()) {
    return Error(
        "Duvo gebruikt de online apparaatcode. Koppel eerst de online bibliotheek "
        "(Instellingen \u2192 Online bibliotheek).");
  }
  return Target{std::string(morvel_cloud::kServiceOrigin), std::move(*bearer)};
}

Result<bj::value> duvo_api(const Target& to, std::string_view method, std::string_view path,
                           const std::optional<bj::value>& body) {
  return morvel_duvo::call(to.origin, to.bearer, method, path, body);
}

bj::value duvo_turn(const Target& to, std::string_view conversation, const bj::value& body,
                    const bridge::Channel& on_event) {
  // A failed turn is reported as an event on the channel, not as an error of the command, which is
  // why the function answers null in both cases.
  const Result<void> done = morvel_duvo::turn_inner(
      to.origin, to.bearer, conversation, body, std::nullopt,
      [&on_event](std::string_view name, bj::value data) {
        return on_event.send(bj::object{{"event", name}, {"data", std::move(data)}});
      });
  if (done.has_value()) {
    (void)on_event.send(bj::object{{"event", "end"}});
  } else {
    (void)on_event.send(
        bj::object{{"event", "failed"}, {"data", bj::object{{"error", done.error()}}}});
  }
  return nullptr;
}

}  // namespace morvel_setlist_app_lib::duvo
