// A stand-in of the maker's onboarding service and native login on an HttpsStandIn, beside
// its online library: the device steps ("request", "claim", "poll", "complete", the native
// login) each checked for a valid signed envelope, a fresh nonce and, after the first step of
// a request, the key that made it; the management steps under a device's sync token
// ("status", "detail", "approve", "invite", "revoke", "log", "accept-request" {code}: the
// request of a scanned request code, "cleanup-preview"). A desktop's approved request is
// delivered on the next "poll" as a new online device with its code, the approving device's
// installation as the band's leader; a request of another app (a browser: "service"
// "setlist", known by the id and key it signed with) only with the "delivery" its approval
// carried (the grant the approving device's bridge issued, its endpoints), and the approved
// member; the grant's id becomes the request's "web_grant". The login
// checks the band password the test sets; so does a browser's band-password login, answered
// with a grant for the browser that asked (unsigned, of no bridge). State in memory under its own
// mutex. Tests only.
//
//   OnboardingService onboarding(stand_in, online);
//   onboarding.set_band("morvel-peer-1:" + code, leader_installation);
//   onboarding.set_password("geheim");
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"

namespace morvel_test_support {

class OnboardingService {
 public:
  // Installs the routes on `stand_in`; both must outlive this object.
  OnboardingService(HttpsStandIn& stand_in, OnlineLibrary& online);
  ~OnboardingService();
  OnboardingService(const OnboardingService&) = delete;
  OnboardingService& operator=(const OnboardingService&) = delete;

  // Thread-safe, as are all below. The band's pairing code and its leader's installation id
  // for every login and delivery.
  void set_band(std::string code, std::string leader);
  void set_password(std::string password);
  // Runs on the stand-in's thread while a native login is answered, before its reply.
  void set_on_login(std::function<void()> hook);
  // A request of another kind than a desktop's, as "detail" answers it: `service` ("setlist"
  // for a browser, anything else for the mixer app), `fields` added to the record, `state`
  // "pending" or "complete" (a joined device, with `web_grant` among the fields). Its id.
  std::string add_request(std::string service, boost::json::object fields, std::string state);
  // The payloads of the device steps and logins the service accepted, "password" removed,
  // with their action: [{"action", "payload"}].
  std::vector<boost::json::value> accepted() const;
  // How many steps it refused, and the last refusal's text.
  int refused() const;
  std::string last_refusal() const;

 private:
  struct Request {
    std::string id;
    std::string token;  // The 64-hex request code.
    std::string key;    // The public key of the device that asked.
    std::string name;
    std::string state;  // "pending", "approved", "complete".
    std::string member;
    std::string leader;       // The approving device's installation.
    std::string device_code;  // Made at the delivery.
    std::uint64_t expires_at = 0;
    std::string service = "native";
    boost::json::object fields;    // Added to its "detail".
    boost::json::object delivery;  // What the approval carried for a device of another app.
  };
  std::string device_step(const std::string& action, const SeenRequest& request);
  std::string management_step(const std::string& action, const SeenRequest& request);
  std::string web_login(const SeenRequest& request);
  std::string refuse(const std::string& status, const std::string& sentence);

  HttpsStandIn& stand_in_;
  OnlineLibrary& online_;
  mutable std::mutex mutex_;
  std::string band_code_;                                // Guarded by mutex_.
  std::string leader_;                                   // Guarded by mutex_.
  std::string password_;                                 // Guarded by mutex_.
  std::function<void()> on_login_;                       // Guarded by mutex_.
  std::set<std::string> nonces_;                         // Guarded by mutex_.
  std::map<std::string, Request> requests_;              // By id. Guarded by mutex_.
  std::map<std::string, OnlineLibrary::Member> logins_;  // By installation. Guarded by mutex_.
  std::vector<boost::json::value> accepted_;             // Guarded by mutex_.
  std::vector<std::string> events_;                      // Guarded by mutex_.
  int refused_ = 0;                                      // Guarded by mutex_.
  std::string last_refusal_;                             // Guarded by mutex_.
};

}  // namespace morvel_test_support
