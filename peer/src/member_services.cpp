// The peer service's entry points of the peer member services: each forwards unchanged.
#include <utility>

#include "peer/src/member_exchange.h"
#include "peer/src/service.h"
#include "peer/src/soundcheck.h"
#include "peer/src/support.h"

namespace morvel_peer {

namespace bj = boost::json;

// Lends the shared Inner by reference to the free functions that do the work, in support,
// soundcheck and member_profiles. No lock is taken and no argument is checked at this level, so
// the locking, the refusals and their sentences come from the called function. The string views
// must stay valid until the call returns.
Result<bj::value> Service::support_request(std::string_view target, std::string_view member,
                                           bool management) {
  return support::request(*inner_, target, member, management);
}

Result<bj::value> Service::support_status(std::string_view member, bool management,
                                          std::string_view request_id) {
  return support::status(*inner_, member, management, request_id);
}

Result<bj::value> Service::support_pending() { return support::pending(*inner_); }

// The diagnosis is owned by this call and moved on, so an answer is not copied a second time here.
Result<bj::value> Service::support_answer(std::string_view request_id,
                                          std::optional<bj::value> diagnosis) {
  return support::answer(*inner_, request_id, std::move(diagnosis));
}

Result<bj::value> Service::support_overview(bool management) {
  return support::overview(*inner_, management);
}

Result<bj::value> Service::soundcheck_exchange(const std::optional<bj::value>& input,
                                               std::string_view member) {
  return soundcheck::update(*inner_, input, member);
}

// The member is passed on as given, so a caller must have tied it to the authenticated member
// beforehand.
Result<bj::value> Service::member_profile_exchange(std::string_view namespace_,
                                                   std::string_view member,
                                                   const std::optional<bj::value>& entry) {
  return member_profiles::update(*inner_, namespace_, member, entry);
}

}  // namespace morvel_peer
