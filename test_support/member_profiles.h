// The member-profile endpoint of the maker's online service on an HttpsStandIn: GET and PUT
// of /api/bandapp/v1/member-profile, one envelope per namespace and member, reached through
// the credentials a test binds to it (a bearer token, with or without a profile grant). A PUT
// whose If-Match names the stored revision (0 while none is stored) is accepted with the
// revision one higher, 201 for the first and 200 after; a stale one gets 409 with the stored
// envelope. Its state lives in memory behind its own mutex; the stand-in's thread answers.
// Tests only.
//
//   HttpsStandIn stand_in(folder);
//   MemberProfiles profiles(stand_in);
//   profiles.bind(token, "", "morvel", "Harlo");
//   profiles.store("morvel", "Harlo", 7, R"({"theme":"donker"})");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "test_support/https_stand_in.h"

namespace morvel_test_support {

class MemberProfiles {
 public:
  static constexpr std::string_view kPath = "/api/bandapp/v1/member-profile";

  // Installs the routes on `stand_in`, which must outlive this object.
  explicit MemberProfiles(HttpsStandIn& stand_in);
  // The routes reach into this object: the stand-in stops serving before it goes.
  ~MemberProfiles();
  MemberProfiles(const MemberProfiles&) = delete;
  MemberProfiles& operator=(const MemberProfiles&) = delete;

  // Thread-safe, as are all below. Requests with the bearer `token` and the profile grant
  // `grant` (empty: none sent) reach the profile of `member` in `namespace_`; any other
  // credential is answered 401.
  void bind(std::string token, std::string grant, std::string namespace_, std::string member);
  // Stores the envelope of that profile with `revision` and the JSON object text `data`.
  void store(const std::string& namespace_, const std::string& member, std::uint64_t revision,
             const std::string& data);
  // The stored envelope's JSON text, or none.
  std::optional<std::string> envelope(const std::string& namespace_,
                                      const std::string& member) const;
  // Replaces the answers: a request for which `answer` gives bytes gets those, any other the
  // endpoint's own. Null restores the endpoint's answers alone.
  void set_answer(std::function<std::optional<std::string>(const SeenRequest&)> answer);

 private:
  using Identity = std::pair<std::string, std::string>;  // (namespace, member).
  std::string answer(const SeenRequest& request);
  std::string put(const Identity& identity, const SeenRequest& request);

  HttpsStandIn& stand_in_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Identity> bound_;  // By (token, grant). Guarded.
  std::map<Identity, std::string> envelopes_;                      // Guarded by mutex_.
  std::function<std::optional<std::string>(const SeenRequest&)> override_;  // Guarded by mutex_.
};

// The envelope text of a member profile.
std::string profile_envelope(const std::string& namespace_, const std::string& member,
                             std::uint64_t revision, const std::string& data);

}  // namespace morvel_test_support
