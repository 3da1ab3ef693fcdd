#include "test_support/onboarding_service.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "base/src/base64.h"
#include "base/src/random.h"
#include "base/src/sha256.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/onboarding.h"

namespace morvel_test_support {
namespace {

namespace bj = boost::json;

// The handler takes all text past this prefix as the action, so the closing slash counts in its
// length: a target ending in "onboarding/poll" gives "poll".
constexpr std::string_view kOnboardingPath = "/api/bandapp/v1/onboarding/";
constexpr std::string_view kLoginPath = "/api/bandapp/v1/native/login";
// Ten minutes, in the unit of now_millis(), to which it is added.
constexpr std::uint64_t kRequestLifeMillis = 600'000;
constexpr std::string_view kWebLoginPath = "/api/bandapp/v1/web/login";
// Ninety days, or 7,776,000 seconds. Grant times are in seconds, unlike the milliseconds of a
// request's expires_at.
constexpr std::uint64_t kWebGrantLifeSeconds = 90ULL * 24 * 3600;

std::string json_answer(std::string_view status, const bj::value& body) {
  return http_answer(status, bj::serialize(body), "Content-Type: application/json\r\n");
}

// Gives "" alike for a value that is no object, a missing key and a member that is no string, so
// {"id": 7} reads as "". Callers can thus read unchecked input without exceptions and test only
// for empty.
std::string text_at(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* found = object == nullptr ? nullptr : object->if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : "";
}

// 32 random bytes become 64 hex digits.
std::string random_hex() {
  std::uint8_t bytes[32];
  morvel_base::random::fill(bytes);
  return morvel_base::sha256::to_hex(bytes);
}

// Wall-clock time since the epoch, since the results are sent to clients as absolute times.
std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A signed envelope that checks: its payload and the key that signed it.
struct Envelope {
  bj::value payload;
  std::string browser;  // The id the device signed as.
  std::string key;
  std::string nonce;
};

// Rebuilds the signed text from the envelope's own fields and verifies the proof with the public
// key it brings along. Success shows that the sender holds that key, not that the key belongs to a
// given request; device_step compares that itself. Every failure found here gives nullopt, so the
// caller has one refusal for all of them.
std::optional<Envelope> check_envelope(const std::string& action, const std::string& body) {
  boost::system::error_code error;
  const bj::value parsed = bj::parse(body, error);
  // A failed parse becomes a null pointer, so the test below covers both broken JSON and JSON that
  // is no object.
  const bj::object* object = error ? nullptr : parsed.if_object();
  // at() throws on a missing key and to_number() on a value that is no number, so both are ruled
  // out before the reads below.
  if (object == nullptr || !object->contains("payload") || !object->contains("milliseconds") ||
      !object->at("milliseconds").is_number()) {
    return std::nullopt;
  }
  const std::string id = text_at(parsed, "browser_id");
  const std::string nonce = text_at(parsed, "nonce");
  const std::string proof = text_at(parsed, "proof");
  const std::string key = text_at(parsed, "public_key");
  const std::optional<std::vector<std::uint8_t>> point = morvel_base::base64::decode(key);
  const std::uint64_t millis = object->at("milliseconds").to_number<std::uint64_t>();
  if (id.empty() || nonce.empty() || !point.has_value()) {
    return std::nullopt;
  }
  // The action comes from the route and not from the body, so the proof is checked against the
  // step that was really called.
  const std::string text = morvel_browser_bridge::onboarding::signed_text(action, id, millis, nonce,
                                                                          object->at("payload"));
  if (!morvel_browser_bridge::identity::verify_signature(*point, text, proof).has_value()) {
    return std::nullopt;
  }
  return Envelope{object->at("payload"), id, key, nonce};
}

}  // namespace

OnboardingService::OnboardingService(HttpsStandIn& stand_in, OnlineLibrary& online)
    : stand_in_(stand_in), online_(online) {
  // The login path holds no action name, so it is given here. It is also the action name under
  // which the envelope is verified.
  stand_in.route("POST", std::string(kLoginPath), [this](const SeenRequest& request) {
    return device_step("native-login", request);
  });
  stand_in.route("POST", std::string(kWebLoginPath),
                 [this](const SeenRequest& request) { return web_login(request); });
  stand_in.route("POST", std::string(kOnboardingPath), [this](const SeenRequest& request) {
    const std::string action = request.target.substr(kOnboardingPath.size());
    // These four are signed by the device that wants access. Any other name goes to
    // management_step, which asks for a bearer token instead.
    if (action == "request" || action == "claim" || action == "poll" || action == "complete") {
      return device_step(action, request);
    }
    return management_step(action, request);
  });
}

OnboardingService::~OnboardingService() { stand_in_.stop(); }

// Checks the form first and the password second, so an incomplete login gets 400 even with the
// right password. A body that fails to parse leaves `browser` empty and ends in that same 400.
std::string OnboardingService::web_login(const SeenRequest& request) {
  boost::system::error_code error;
  bj::value body = bj::parse(request.body, error);
  const std::string browser = error ? "" : text_at(body, "browser_id");
  const std::string key = text_at(body, "public_key");
  const std::string service = text_at(body, "service");
  const std::lock_guard lock(mutex_);
  if (browser.empty() || key.empty() || (service != "setlist" && service != "mix")) {
    return refuse("400 Bad Request", "Inlogverzoek ongeldig");
  }
  // An empty password_ means the test has set none. Without the second condition a login that
  // sends no password would match it, as "" equals "".
  if (text_at(body, "password") != password_ || password_.empty()) {
    return refuse("401 Unauthorized", "Bandwachtwoord onjuist");
  }
  // Unsigned: the browser checks only whom the grant names; no bridge takes it from here.
  const std::uint64_t issued = now_millis() / 1000;
  // The claims are serialized to text before they go into the grant, so its "payload" is a string
  // holding JSON. management_step expects that same form when it reads a grant's id.
  const bj::object claims{{"version", 1},
                          {"id", morvel_base::uuid::new_v4()},
                          {"browser", browser},
                          {"public_key", key},
                          {"service", service},
                          {"member", nullptr},
                          {"writable", false},
                          {"namespace", "morvel"},
                          {"issuer", leader_},
                          {"issued", issued},
                          {"expires", issued + kWebGrantLifeSeconds}};
  // A non-empty `browser` proves that the body is an object, so get_object() holds here. The
  // password must go before the body is recorded, because accepted() hands that record to tests.
  body.get_object().erase("password");
  accepted_.push_back(bj::object{{"action", "web-login"}, {"payload", std::move(body)}});
  return json_answer("200 OK", bj::object{{"protocol", "morvel-web-password-1"},
                                          {"grant", bj::object{{"payload", bj::serialize(claims)},
                                                               {"signature", ""},
                                                               {"certificate", ""},
                                                               {"intermediate", ""}}},
                                          {"root", std::string(64, 'b')},
                                          {"namespace", "morvel"},
                                          {"endpoints", bj::array()},
                                          {"member", nullptr},
                                          {"local_ticket", nullptr}});
}

// Both values change under one lock, so a login never answers with a new code beside an old
// leader.
void OnboardingService::set_band(std::string code, std::string leader) {
  const std::lock_guard lock(mutex_);
  band_code_ = std::move(code);
  leader_ = std::move(leader);
}

void OnboardingService::set_password(std::string password) {
  const std::lock_guard lock(mutex_);
  password_ = std::move(password);
}

// A login that has already copied the former hook still runs that one; the new hook counts from
// the next login.
void OnboardingService::set_on_login(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  on_login_ = std::move(hook);
}

// Puts a request in place without a signed step. Its key stays empty, so a "poll" or "complete"
// signed with a real key gets 403. Its own name stays empty too, so a name for "detail" has to
// come in `fields`. No event is logged for it.
std::string OnboardingService::add_request(std::string service, bj::object fields,
                                           std::string state) {
  Request made;
  made.id = morvel_base::uuid::new_v4();
  made.token = random_hex();
  made.state = std::move(state);
  made.service = std::move(service);
  made.fields = std::move(fields);
  made.expires_at = now_millis() + kRequestLifeMillis;
  // The record is filled before locking because no other thread can see it until it is in the map.
  const std::lock_guard lock(mutex_);
  requests_[made.id] = made;
  return made.id;
}

// Returns a copy made under the lock, so a test can walk through it while handlers go on adding.
std::vector<bj::value> OnboardingService::accepted() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

int OnboardingService::refused() const {
  const std::lock_guard lock(mutex_);
  return refused_;
}

std::string OnboardingService::last_refusal() const {
  const std::lock_guard lock(mutex_);
  return last_refusal_;
}

// Must not lock mutex_ itself: a std::mutex cannot be taken twice by one thread, and its callers
// already hold it.
std::string OnboardingService::refuse(const std::string& status, const std::string& sentence) {
  // Called with mutex_ held.
  ++refused_;
  last_refusal_ = sentence;
  return json_answer(status, bj::object{{"error", sentence}});
}

// Verifies the envelope before locking, since that needs no shared state, then checks the nonce
// and carries out the action under the lock. A refusal returns at once, so only steps that succeed
// reach accepted_ and the hook.
std::string OnboardingService::device_step(const std::string& action, const SeenRequest& request) {
  const std::optional<Envelope> envelope = check_envelope(action, request.body);
  std::function<void()> hook;
  std::string answer;
  {
    const std::lock_guard lock(mutex_);
    if (!envelope.has_value()) {
      return refuse("401 Unauthorized", "Toestelbewijs ongeldig");
    }
    // insert() reports false for a nonce seen before. The nonce is spent even when the step is
    // refused further on, so a retry after a wrong password needs a newly signed envelope. An
    // envelope that failed verification spends nothing.
    if (!nonces_.insert(envelope->nonce).second) {
      return refuse("409 Conflict", "Toestelbewijs al gebruikt");
    }
    // A copy, because the envelope is const and the password is erased from the payload before it
    // is recorded.
    bj::value payload = envelope->payload;
    const std::string id = text_at(payload, "id");
    if (action == "native-login") {
      if (text_at(payload, "password") != password_ || password_.empty()) {
        return refuse("401 Unauthorized", "Bandwachtwoord onjuist");
      }
      const std::string installation = text_at(payload, "installation_id");
      const std::string existing = text_at(payload, "existing_token");
      OnlineLibrary::Member device;
      // A known installation comes first, so logging in twice as "A" gives the same device id and
      // code, even if the second login sends an existing token. Next, an existing token keeps its
      // own device. Only when neither applies is a device added.
      if (const auto known = logins_.find(installation); known != logins_.end()) {
        device = known->second;
      } else if (!existing.empty()) {
        // owner() takes the value of an Authorization header, so the bare token gets its "Bearer "
        // prefix here.
        device.id = online_.owner("Bearer " + existing);
        device.token = existing;
        device.code = morvel_test_support::device_code(existing);
        if (device.id.empty()) {
          return refuse("401 Unauthorized", "Bestaande toegang onbekend");
        }
      } else {
        device = online_.add_device(text_at(payload, "name"));
        // Ties the new device to its installation in the library, where management_step looks it
        // up when this device approves a request.
        online_.set_installation(device.id, installation);
      }
      logins_[installation] = device;
      answer = json_answer(
          "200 OK", bj::object{{"namespace", "morvel"},
                               {"member", text_at(payload, "member")},
                               {"installation_id", installation},
                               {"device_id", device.id},
                               {"pairing", bj::object{{"code", band_code_}, {"leader", leader_}}},
                               {"code", device.code}});
      hook = on_login_;
      payload.get_object().erase("password");
    } else if (action == "request" || action == "claim") {
      Request made;
      made.id = morvel_base::uuid::new_v4();
      // The answer returns this as "request", and "accept-request" finds the request by it. The id
      // is what "poll" and "complete" name.
      made.token = random_hex();
      made.key = envelope->key;
      made.name = text_at(payload, "name");
      made.state = "pending";
      // A device of another app (a browser of the web bridge, the mixer app) is known to the
      // approving device by the id and key it signed with.
      if (const std::string service = text_at(payload, "service"); !service.empty()) {
        // Without a "service" the default "native" stays, and that value decides how the request
        // is approved and delivered.
        made.service = service;
      }
      if (made.service != "native") {
        made.fields["browser_id"] = envelope->browser;
        made.fields["public_key"] = envelope->key;
      }
      made.expires_at = now_millis() + kRequestLifeMillis;
      // Stored as a copy because `made` is still read for the answer below.
      requests_[made.id] = made;
      events_.push_back("request " + made.id);
      answer = json_answer("200 OK", bj::object{{"id", made.id},
                                                {"state", made.state},
                                                {"expires_at", made.expires_at},
                                                {"request", made.token}});
    } else {
      // Only "poll" and "complete" come here. Both name an earlier request by the "id" in their
      // payload.
      const auto found = requests_.find(id);
      if (found == requests_.end()) {
        return refuse("400 Bad Request", "Koppelverzoek onbekend");
      }
      // A reference into the map, so the changes to state and device_code below last until the
      // next poll.
      Request& asked = found->second;
      // The signature only showed that the sender holds some key. This ties the request to the key
      // that created it, so knowing the id is not enough.
      if (asked.key != envelope->key) {
        return refuse("403 Forbidden", "Koppelverzoek hoort bij een ander toestel");
      }
      if (action == "complete") {
        asked.state = "complete";
        events_.push_back("complete " + asked.id);
        answer = json_answer("200 OK", bj::object{{"id", asked.id}, {"state", asked.state}});
      } else if (asked.state == "approved" && asked.service != "native") {
        // What the approving device issued for it (a browser's grant and the bridge's
        // endpoints), with the member it was approved for.
        bj::object delivery = asked.delivery;
        // Set on a copy, so the stored delivery stays as it was approved. The approved member
        // replaces any "member" the delivery already held.
        delivery["member"] = asked.member;
        answer = json_answer("200 OK", bj::object{{"id", asked.id},
                                                  {"state", "approved"},
                                                  {"member", asked.member},
                                                  {"delivery", std::move(delivery)}});
      } else if (asked.state == "approved") {
        // The first poll after approval adds the device and keeps its code. Three polls therefore
        // give one device and the same code three times.
        if (asked.device_code.empty()) {
          asked.device_code = online_.add_device(asked.name).code;
        }
        answer = json_answer(
            "200 OK", bj::object{{"id", asked.id},
                                 {"state", "approved"},
                                 {"member", asked.member},
                                 {"delivery",
                                  bj::object{{"member", asked.member},
                                             {"code", asked.device_code},
                                             {"pairing", bj::object{{"code", band_code_},
                                                                    {"leader", asked.leader}}}}}});
      } else {
        // For a request that is still pending or already complete. The member is null until an
        // approval fills it in.
        answer = json_answer(
            "200 OK", bj::object{{"id", asked.id},
                                 {"state", asked.state},
                                 {"member", asked.member.empty() ? bj::value(nullptr)
                                                                 : bj::value(asked.member)}});
      }
    }
    // Recorded before the answer goes out, so a test that has its reply also finds the step in
    // accepted().
    accepted_.push_back(bj::object{{"action", action}, {"payload", std::move(payload)}});
  }
  // Runs after the lock is released, so the hook may call this service's own methods, such as
  // accepted() or set_band(), without a deadlock.
  if (hook) {
    hook();
  }
  return answer;
}

// Resolves the token and its installation through the library before taking mutex_. An unknown
// token gets 401 even if the body is broken as well; a known token with a broken body gets 400.
std::string OnboardingService::management_step(const std::string& action,
                                               const SeenRequest& request) {
  const std::string owner = online_.owner(request.authorization);
  const std::string installation = owner.empty() ? "" : online_.installation(owner);
  boost::system::error_code error;
  const bj::value input = bj::parse(request.body, error);
  const std::lock_guard lock(mutex_);
  if (owner.empty()) {
    return refuse("401 Unauthorized", "Beheer niet toegestaan");
  }
  if (error) {
    return refuse("400 Bad Request", "Beheeraanvraag ongeldig");
  }
  // Recorded before the action's own checks, so an approval refused below still appears in
  // accepted(), unlike a refused device step.
  accepted_.push_back(bj::object{{"action", action}, {"payload", input}});
  const std::string id = text_at(input, "id");
  if (action == "status") {
    bj::array pending;
    // The map is ordered by random id, so the list says nothing about which request came first.
    for (const auto& [key, asked] : requests_) {
      if (asked.state == "pending") {
        pending.push_back(bj::object{{"id", asked.id},
                                     {"name", asked.name},
                                     {"state", asked.state},
                                     {"expires_at", asked.expires_at}});
      }
    }
    return json_answer("200 OK", bj::object{{"requests", std::move(pending)}});
  }
  if (action == "detail" || action == "approve") {
    const auto found = requests_.find(id);
    if (found == requests_.end()) {
      return refuse("400 Bad Request", "Koppelverzoek onbekend");
    }
    Request& asked = found->second;
    if (action == "detail") {
      // The stored fields go in first and id, state and service are written over them, so a field
      // cannot hide the real values. A name among the fields does win over the request's own.
      bj::object record = asked.fields;
      record["id"] = asked.id;
      record["state"] = asked.state;
      record["service"] = asked.service;
      if (!record.contains("name")) {
        record["name"] = asked.name;
      }
      return json_answer("200 OK", record);
    }
    // Approval works once: a second one gets 409. This refusal and the two below come before the
    // first write to `asked`, so a refused approval leaves it pending and unchanged.
    if (asked.state != "pending") {
      return refuse("409 Conflict", "Koppelverzoek is niet meer open");
    }
    const std::string member = text_at(input, "member");
    if (member.empty()) {
      return refuse("400 Bad Request", "Kies een bandlid");
    }
    // A native device gets its access made at the poll, but another app can only receive what the
    // approver sends along, so the delivery is required here.
    if (asked.service != "native") {
      const bj::object* given = input.if_object();
      const bj::value* delivery = given == nullptr ? nullptr : given->if_contains("delivery");
      if (delivery == nullptr || !delivery->is_object()) {
        return refuse("400 Bad Request", "Toegang voor het toestel ontbreekt");
      }
      asked.delivery = delivery->get_object();
      // A browser's grant is known by the id in its claims, as a later revoke names it.
      const bj::value* grant = asked.delivery.if_contains("grant");
      if (const std::string payload = grant == nullptr ? "" : text_at(*grant, "payload");
          !payload.empty()) {
        // The claims are JSON inside a string and need a parse of their own. If they cannot be
        // read or hold no id, the approval still goes on, only without "web_grant".
        boost::system::error_code unread;
        const std::string grant_id = text_at(bj::parse(payload, unread), "id");
        if (!unread && !grant_id.empty()) {
          asked.fields["web_grant"] = grant_id;
        }
      }
    }
    asked.state = "approved";
    asked.member = member;
    // The approver's installation goes out as the leader on a native poll, where a login sends
    // leader_ instead.
    asked.leader = installation;
    events_.push_back("approve " + asked.id);
    return json_answer("200 OK", bj::object{{"id", asked.id}, {"state", asked.state}});
  }
  if (action == "accept-request") {
    // The request whose code an administrator's device read from its QR code.
    const std::string code = text_at(input, "code");
    for (const auto& [key, asked] : requests_) {
      // Matches the token in whatever state the request is, and changes nothing. An empty code
      // matches no request.
      if (!code.empty() && asked.token == code) {
        return json_answer("200 OK", bj::object{{"id", asked.id},
                                                {"name", asked.name},
                                                {"service", asked.service},
                                                {"state", asked.state},
                                                {"expires_at", asked.expires_at}});
      }
    }
    return refuse("400 Bad Request", "Koppelverzoek onbekend");
  }
  if (action == "invite") {
    // The random part is new on each call and is not stored among the requests.
    return json_answer("200 OK",
                       bj::object{{"url", "https://app.morvel.nl/k#uitnodiging=" + random_hex()}});
  }
  if (action == "log") {
    bj::array events;
    // Oldest first, as the steps appended them, each an action and a request id, such as "approve
    // " followed by the id.
    for (const std::string& event : events_) {
      events.push_back(bj::object{{"event", event}});
    }
    return json_answer("200 OK", bj::object{{"events", std::move(events)}});
  }
  // Other actions, such as "revoke", are acknowledged and leave only their entry in accepted_.
  return json_answer("200 OK", bj::object{{"ok", true}});
}

}  // namespace morvel_test_support
