#include "test_support/member_profiles.h"

#include <charconv>
#include <utility>

#include <boost/json.hpp>

namespace morvel_test_support {
namespace {

namespace bj = boost::json;

std::string json_answer(std::string_view status, const std::string& body) {
  return http_answer(status, body, "Content-Type: application/json\r\n");
}

std::string error_answer(std::string_view status, std::string_view sentence) {
  return json_answer(status, bj::serialize(bj::object{{"error", sentence}}));
}

// The bearer of an Authorization header, or empty.
std::string bearer(const std::string& authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  // The match is exact, including case and the single space; any other scheme counts as an empty
  // token.
  return authorization.starts_with(kPrefix) ? authorization.substr(kPrefix.size()) : std::string();
}

// The revision a quoted If-Match names, or none.
std::optional<std::uint64_t> quoted_revision(const std::string& if_match) {
  // Three characters is the shortest valid form, a digit between quotes. A lone quote would
  // otherwise pass as both front and back.
  if (if_match.size() < 3 || if_match.front() != '"' || if_match.back() != '"') {
    return std::nullopt;
  }
  std::uint64_t revision = 0;
  const char* end = if_match.data() + if_match.size() - 1;
  const auto [at, error] = std::from_chars(if_match.data() + 1, end, revision);
  // The digits must fill the quotes: "7" gives 7, while "7x" stops early and a number beyond 64
  // bits reports an error, so both give none.
  if (error != std::errc() || at != end) {
    return std::nullopt;
  }
  return revision;
}

std::uint64_t revision_of(const std::string& envelope) {
  return bj::parse(envelope).as_object().at("revision").to_number<std::uint64_t>();
}

}  // namespace

std::string profile_envelope(const std::string& namespace_, const std::string& member,
                             std::uint64_t revision, const std::string& data) {
  bj::object envelope{{"protocol", "morvel-member-profile-1"},
                      {"namespace", namespace_},
                      {"member", member},
                      {"revision", revision}};
  // Parsed first so that it nests as JSON instead of as a quoted string; text that isn't valid
  // JSON throws.
  envelope["data"] = bj::parse(data);
  return bj::serialize(envelope);
}

MemberProfiles::MemberProfiles(HttpsStandIn& stand_in) : stand_in_(stand_in) {
  for (const char* method : {"GET", "PUT"}) {
    stand_in.route(method, std::string(kPath),
                   [this](const SeenRequest& request) { return answer(request); });
  }
}

MemberProfiles::~MemberProfiles() { stand_in_.stop(); }

void MemberProfiles::bind(std::string token, std::string grant, std::string namespace_,
                          std::string member) {
  const std::lock_guard lock(mutex_);
  bound_[{std::move(token), std::move(grant)}] = {std::move(namespace_), std::move(member)};
}

void MemberProfiles::store(const std::string& namespace_, const std::string& member,
                           std::uint64_t revision, const std::string& data) {
  std::string envelope = profile_envelope(namespace_, member, revision, data);
  const std::lock_guard lock(mutex_);
  envelopes_[{namespace_, member}] = std::move(envelope);
}

std::optional<std::string> MemberProfiles::envelope(const std::string& namespace_,
                                                    const std::string& member) const {
  const std::lock_guard lock(mutex_);
  const auto found = envelopes_.find({namespace_, member});
  if (found == envelopes_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void MemberProfiles::set_answer(
    std::function<std::optional<std::string>(const SeenRequest&)> answer) {
  const std::lock_guard lock(mutex_);
  override_ = std::move(answer);
}

std::string MemberProfiles::answer(const SeenRequest& request) {
  std::function<std::optional<std::string>(const SeenRequest&)> replaced;
  {
    const std::lock_guard lock(mutex_);
    // Copied so that it runs without the lock: an override may then call envelope() or store(),
    // which lock the same non-recursive mutex.
    replaced = override_;
  }
  if (replaced) {
    if (std::optional<std::string> raw = replaced(request)) {
      return std::move(*raw);
    }
  }
  Identity identity;
  {
    const std::lock_guard lock(mutex_);
    const auto found = bound_.find({bearer(request.authorization), request.profile_grant});
    if (found == bound_.end()) {
      return error_answer("401 Unauthorized", "Profieltoegang geweigerd");
    }
    // Copied out because the lock ends here; envelope() and put() take it again themselves.
    identity = found->second;
  }
  if (request.method == "PUT") {
    return put(identity, request);
  }
  const std::optional<std::string> stored = envelope(identity.first, identity.second);
  if (!stored.has_value()) {
    return error_answer("404 Not Found", "Nog geen persoonlijk profiel");
  }
  return json_answer("200 OK", *stored);
}

std::string MemberProfiles::put(const Identity& identity, const SeenRequest& request) {
  boost::system::error_code error;
  const bj::value body = bj::parse(request.body, error);
  const bj::object* object = error ? nullptr : body.if_object();
  const bj::value* data = object != nullptr ? object->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_object()) {
    return error_answer("400 Bad Request", "Ongeldig profiel");
  }
  const std::optional<std::uint64_t> based_on = quoted_revision(request.if_match);
  // Held from the revision check through the write, so two concurrent PUTs based on the same
  // revision can't both succeed.
  const std::lock_guard lock(mutex_);
  const auto found = envelopes_.find(identity);
  const std::uint64_t current = found != envelopes_.end() ? revision_of(found->second) : 0;
  // An absent or malformed If-Match is an empty optional, which equals no number, so even a first
  // PUT must send "0". With revision 7 stored, "7" stores 8 and "6" gets the conflict.
  if (based_on != current) {
    if (found == envelopes_.end()) {
      return error_answer("409 Conflict", "Revisie verouderd");
    }
    return json_answer("409 Conflict", found->second);
  }
  const bool first = found == envelopes_.end();
  std::string stored =
      profile_envelope(identity.first, identity.second, current + 1, bj::serialize(*data));
  envelopes_[identity] = stored;
  return json_answer(first ? "201 Created" : "200 OK", stored);
}

}  // namespace morvel_test_support
