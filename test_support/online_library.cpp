/*
 * Serves a small online library from memory: devices with a current and a previous snapshot, a
 * pairing, an agenda and received diagnostics. Each route first turns the bearer token into a
 * device id and answers 401 if there is none, then locks the shared state for its own work.
 * device_of and manifest_for take mutex_ themselves, so handlers call them before locking. Tests
 * fill the state with the setters and read back what clients sent through the accessors.
 */
#include "test_support/online_library.h"

#include <utility>

#include <boost/json.hpp>

#include "base/src/random.h"
#include "base/src/sha256.h"
#include "base/src/uuid.h"

namespace morvel_test_support {
namespace {

namespace bj = boost::json;

constexpr std::string_view kApi = "/api/bandapp/v1/";
// morvel_cloud::kTokenPrefix, which this tree-wide test helper cannot link.
constexpr std::string_view kTokenPrefix = "morvel-sync-1_";

std::string json_answer(std::string_view status, const std::string& body) {
  return http_answer(status, body, "Content-Type: application/json\r\n");
}

// Writes "null" when there is no snapshot. A given size replaces the real length: three bytes
// under hash "ab" give {"hash":"ab","size":3}, or "size":9 when 9 is passed. The hash is inserted
// without escaping, so it must be plain text such as hex.
std::string snapshot_json(const std::optional<OnlineLibrary::Stored>& stored,
                          std::optional<std::uint64_t> size) {
  if (!stored.has_value()) {
    return "null";
  }
  return R"({"hash":")" + stored->hash + R"(","size":)" +
         std::to_string(size.value_or(stored->bytes.size())) + "}";
}

}  // namespace

std::string device_code(const std::string& token) {
  return "morvel-cloud-1|https://app.morvel.nl|" + token;
}

OnlineLibrary::~OnlineLibrary() { stand_in_.stop(); }

OnlineLibrary::OnlineLibrary(HttpsStandIn& stand_in) : stand_in_(stand_in) {
  const std::string api(kApi);
  stand_in.route("GET", api + "manifest", [this](const SeenRequest& request) {
    const std::string id = device_of(request.authorization);
    if (id.empty()) {
      return http_answer("401 Unauthorized", "");
    }
    return json_answer("200 OK", manifest_for(id));
  });
  stand_in.route("PUT", api + "device", [this](const SeenRequest& request) {
    const std::string id = device_of(request.authorization);
    if (id.empty()) {
      return http_answer("401 Unauthorized", "");
    }
    const std::lock_guard lock(mutex_);
    // The raw body is kept before parsing, so device_records() also shows records that are not
    // valid JSON.
    device_records_.push_back(request.body);
    boost::system::error_code error;
    const bj::value record = bj::parse(request.body, error);
    // Only fields that are present and hold a string are taken over; the others keep their former
    // value. The answer is 200 either way.
    if (!error && record.is_object() && record.as_object().contains("name") &&
        record.as_object().at("name").is_string()) {
      devices_[id].name = std::string(record.as_object().at("name").as_string());
    }
    if (!error && record.is_object() && record.as_object().contains("installation_id") &&
        record.as_object().at("installation_id").is_string()) {
      devices_[id].installation_id =
          std::string(record.as_object().at("installation_id").as_string());
    }
    return json_answer("200 OK", "{}");
  });
  stand_in.route("GET", api + "snapshots/", [this, api](const SeenRequest& request) {
    if (device_of(request.authorization).empty()) {
      return http_answer("401 Unauthorized", "");
    }
    // 10 is the length of "snapshots/". A target ending in "snapshots/d1/abc" leaves "d1/abc",
    // which splits into device "d1" and hash "abc".
    const std::string rest = request.target.substr(api.size() + 10);
    const std::size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string hash = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const std::lock_guard lock(mutex_);
    const auto found = devices_.find(id);
    if (found != devices_.end()) {
      // The previous snapshot stays available, so a client working from a manifest one upload old
      // can still fetch what it names.
      for (const auto* stored : {&found->second.current, &found->second.previous}) {
        // Compares the stored hash and computes none, so a test can use set_current to serve bytes
        // that do not match their hash.
        if (stored->has_value() && (*stored)->hash == hash) {
          return json_answer("200 OK", (*stored)->bytes);
        }
      }
    }
    return http_answer("404 Not Found", "");
  });
  stand_in.route("PUT", api + "snapshot", [this](const SeenRequest& request) {
    const std::string id = device_of(request.authorization);
    if (id.empty()) {
      return http_answer("401 Unauthorized", "");
    }
    const std::lock_guard lock(mutex_);
    Device& device = devices_[id];
    // An upload must name the hash it replaces, or "none" for the first one. With "a1" stored,
    // "a1" is accepted and "none" gets 409. Check and replacement share one lock, so two uploads
    // based on the same snapshot cannot both succeed.
    const std::string expected = device.current.has_value() ? device.current->hash : "none";
    if (request.if_match != expected) {
      return http_answer("409 Conflict", "");
    }
    // The old snapshot has to move aside before the next line overwrites it.
    device.previous = std::move(device.current);
    device.current = Stored{morvel_base::sha256::hex(request.body), request.body};
    // An override describes the bytes just replaced and would give the new snapshot a wrong size.
    device.size_override.reset();
    return json_answer("200 OK", R"({"hash":")" + device.current->hash + R"("})");
  });
  stand_in.route("GET", api + "pairing", [this](const SeenRequest& request) {
    if (device_of(request.authorization).empty()) {
      return http_answer("401 Unauthorized", "");
    }
    const std::lock_guard lock(mutex_);
    if (!pairing_online_) {
      return http_answer("404 Not Found", "");
    }
    // The pairing is inserted as it stands, so pairing_json_ must be a complete JSON value.
    return json_answer("200 OK", R"({"pairing":)" + pairing_json_ + "}");
  });
  stand_in.route("PUT", api + "pairing", [this](const SeenRequest& request) {
    if (device_of(request.authorization).empty()) {
      return http_answer("401 Unauthorized", "");
    }
    const std::lock_guard lock(mutex_);
    // Each upload is kept for the test, and the latest is also what the next GET returns, even if
    // the pairing was offline before.
    pairings_put_.push_back(request.body);
    pairing_json_ = request.body;
    pairing_online_ = true;
    return json_answer("200 OK", "{}");
  });
  stand_in.route("GET", api + "agenda", [this](const SeenRequest& request) {
    if (device_of(request.authorization).empty()) {
      return http_answer("401 Unauthorized", "");
    }
    const std::lock_guard lock(mutex_);
    if (!agenda_.has_value()) {
      return http_answer("404 Not Found", "");
    }
    return json_answer("200 OK", *agenda_);
  });
  stand_in.route("POST", api + "assistant/diagnostics", [this](const SeenRequest& request) {
    if (device_of(request.authorization).empty()) {
      return http_answer("401 Unauthorized", "");
    }
    const std::lock_guard lock(mutex_);
    // The whole request is stored before an answer is chosen, so a test also sees it when it makes
    // this route fail.
    diagnoses_.push_back(request);
    // A set answer is sent as a raw HTTP reply, status line included. An empty one brings back the
    // default.
    return diagnosis_answer_.empty() ? json_answer("200 OK", R"({"stored":true})")
                                     : diagnosis_answer_;
  });
}

void OnlineLibrary::set_diagnosis_answer(std::string raw) {
  const std::lock_guard lock(mutex_);
  diagnosis_answer_ = std::move(raw);
}

std::vector<SeenRequest> OnlineLibrary::diagnoses() const {
  const std::lock_guard lock(mutex_);
  return diagnoses_;
}

// Makes a random id and token, and derives the code from that token.
OnlineLibrary::Member OnlineLibrary::add_device(std::string name) {
  std::uint8_t random[32];
  morvel_base::random::fill(random);
  Member member;
  member.id = morvel_base::uuid::new_v4();
  member.token = std::string(kTokenPrefix) + morvel_base::sha256::to_hex(random);
  member.code = device_code(member.token);
  const std::lock_guard lock(mutex_);
  // Both containers change under one lock, because manifest_for looks up each id of order_ with
  // at(), which throws if the device is absent.
  order_.push_back(member.id);
  devices_[member.id] = Device{std::move(name), member.token, {}, {}, {}, {}};
  return member;
}

void OnlineLibrary::put_snapshot(const std::string& device_id, std::string bytes) {
  const std::lock_guard lock(mutex_);
  // An unknown id would create a device that is not in order_ and so never appears in the
  // manifest. Pass an id from add_device.
  Device& device = devices_[device_id];
  device.previous = std::move(device.current);
  // Computed before `bytes` is moved away on the next line.
  const std::string hash = morvel_base::sha256::hex(bytes);
  device.current = Stored{hash, std::move(bytes)};
  device.size_override.reset();
}

// Takes hash and size as given, so a test can announce a snapshot that its bytes contradict. The
// previous snapshot is left alone.
void OnlineLibrary::set_current(const std::string& device_id, std::string hash, std::uint64_t size,
                                std::string bytes) {
  const std::lock_guard lock(mutex_);
  Device& device = devices_[device_id];
  device.current = Stored{std::move(hash), std::move(bytes)};
  device.size_override = size;
}

// Gives nullopt both for an unknown device and for one without a snapshot.
std::optional<OnlineLibrary::Stored> OnlineLibrary::current(const std::string& device_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = devices_.find(device_id);
  return found == devices_.end() ? std::nullopt : found->second.current;
}

std::string OnlineLibrary::name(const std::string& device_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = devices_.find(device_id);
  return found == devices_.end() ? std::string() : found->second.name;
}

void OnlineLibrary::set_pairing(bool online, std::string pairing_json) {
  const std::lock_guard lock(mutex_);
  pairing_online_ = online;
  pairing_json_ = std::move(pairing_json);
}

std::vector<std::string> OnlineLibrary::pairings_put() const {
  const std::lock_guard lock(mutex_);
  return pairings_put_;
}

void OnlineLibrary::set_agenda(std::optional<std::string> reply) {
  const std::lock_guard lock(mutex_);
  agenda_ = std::move(reply);
}

std::vector<std::string> OnlineLibrary::device_records() const {
  const std::lock_guard lock(mutex_);
  return device_records_;
}

void OnlineLibrary::set_installation(const std::string& device_id, std::string installation_id) {
  const std::lock_guard lock(mutex_);
  devices_[device_id].installation_id = std::move(installation_id);
}

// Gives "" both for an unknown device and for one that has no installation set.
std::string OnlineLibrary::installation(const std::string& device_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = devices_.find(device_id);
  return found == devices_.end() ? std::string() : found->second.installation_id;
}

std::string OnlineLibrary::manifest_for(const std::string& device_id) const {
  const std::lock_guard lock(mutex_);
  std::string devices;
  // Follows the order in which devices were added; devices_ itself is sorted by id.
  for (const std::string& id : order_) {
    const Device& device = devices_.at(id);
    if (!devices.empty()) {
      devices += ',';
    }
    const std::string installation =
        device.installation_id.empty()
            ? ""
            : R"(,"installation_id":)" + bj::serialize(bj::value(device.installation_id));
    // Names go through the serializer so that quotes in them stay valid JSON. The size override
    // belongs to the current snapshot only, so the previous one reports its real length.
    devices += R"({"id":")" + id + R"(")" + installation + R"(,"name":)" +
               bj::serialize(bj::value(device.name)) + R"(,"current":)" +
               snapshot_json(device.current, device.size_override) + R"(,"previous":)" +
               snapshot_json(device.previous, std::nullopt) + "}";
  }
  return R"({"protocol":"morvel-cloud-1","device_id":")" + device_id + R"(","devices":[)" +
         devices + R"(],"max_bytes":6291456})";
}

// Compares the full header value, so a missing header or a bare token matches no device. The empty
// result is what the handlers answer with 401.
std::string OnlineLibrary::device_of(const std::string& authorization) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [id, device] : devices_) {
    if (authorization == "Bearer " + device.token) {
      return id;
    }
  }
  return {};
}

}  // namespace morvel_test_support
