#include "browser-bridge/src/onboarding_discovery.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "base/src/text.h"
#include "browser-bridge/src/local_http.h"
#include "browser-bridge/src/onboarding.h"
#include "network/src/network_state.h"
#include "output/src/avahi_publish.h"
#include "output/src/avahi_source.h"

namespace morvel_browser_bridge::onboarding_discovery {

using morvel_base::Error;
using morvel_base::Result;
namespace session_event = morvel_output::session_event;
using session_event::txt_value;

namespace {

constexpr std::size_t kMaxNameCharacters = 40;
constexpr std::size_t kInstanceCodeCharacters = 12;
// The SRV record needs a port; the advertisement carries no traffic of its own.
constexpr std::uint16_t kAdvertisedPort = 5353;

bool hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return morvel_base::text::hex_digit(c).has_value();
         });
}

}  // namespace

struct Discovery::Shared {
  mutable std::mutex mutex;
  std::map<std::string, boost::json::object> requests;  // By full service name.
  std::atomic<bool> stop{false};
};

struct Discovery::Parts {
  std::shared_ptr<Shared> shared;
  std::unique_ptr<morvel_output::Registration> advertisement;
  std::jthread browse;  // Last member: joined before the members above go.
};

namespace {

// Files one browse event in the table.
void file_event(Discovery::Shared& shared, const morvel_output::SessionEvent& event) {
  if (const auto* resolved = std::get_if<session_event::Resolved>(&event)) {
    const std::string request = txt_value(*resolved, "request");
    const std::string name = txt_value(*resolved, "name");
    const std::string proof = txt_value(*resolved, "proof");
    const std::uint64_t expires = expiry_of(txt_value(*resolved, "expires"));
    const std::uint64_t now = onboarding::now();
    if (!valid(request, name, proof, expires, now)) {
      return;
    }
    std::lock_guard lock(shared.mutex);
    std::erase_if(shared.requests,
                  [now](const std::pair<const std::string, boost::json::object>& entry) {
                    return entry.second.at("expires_at").to_number<std::uint64_t>() <= now;
                  });
    if (shared.requests.size() >= kMaxRequests) {
      return;  // A full table is left as it is, also its own entries: heard again later.
    }
    boost::json::object entry;
    entry["expires_at"] = expires;
    entry["name"] = name;
    entry["request"] = request;
    entry["verification"] = proof;
    shared.requests.insert_or_assign(resolved->service, std::move(entry));
  } else if (const auto* removed = std::get_if<session_event::Removed>(&event)) {
    std::lock_guard lock(shared.mutex);
    shared.requests.erase(removed->service);
  }
}

}  // namespace

bool valid(std::string_view request, std::string_view name, std::string_view proof,
           std::uint64_t expires, std::uint64_t now) {
  return hex_of_length(request, 64) && !name.empty() && morvel_base::text::is_utf8(name) &&
         morvel_base::text::scalar_count(name) <= kMaxNameCharacters &&
         !morvel_base::text::has_control(name) && hex_of_length(proof, 8) && now < expires &&
         expires <= now + kMaxAheadMillis;
}

bool valid(std::string_view request, std::string_view name, std::string_view proof,
           std::uint64_t expires) {
  return valid(request, name, proof, expires, onboarding::now());
}

std::uint64_t expiry_of(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return value;
}

Discovery::Discovery(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Result<std::unique_ptr<Discovery>> Discovery::create() {
  auto parts = std::make_unique<Parts>();
  parts->shared = std::make_shared<Shared>();
  Result<std::jthread> browse = morvel_output::follow_avahi_service(
      kServiceType, "morvel-nearby", [shared = parts->shared] { return !shared->stop.load(); },
      [shared = parts->shared](const morvel_output::SessionEvent& event) {
        file_event(*shared, event);
      });
  if (!browse.has_value()) {
    return Error("Automatisch vinden niet beschikbaar");
  }
  parts->browse = std::move(*browse);
  return std::unique_ptr<Discovery>(new Discovery(std::move(parts)));
}

Discovery::~Discovery() {
  withdraw();
  parts_->shared->stop.exchange(true);
  // The browse thread ends within one pause and takes the browse down with it.
}

boost::json::array Discovery::list() const {
  const std::uint64_t now = onboarding::now();
  boost::json::array listed;
  std::lock_guard lock(parts_->shared->mutex);
  for (const auto& [service, entry] : parts_->shared->requests) {
    if (entry.at("expires_at").to_number<std::uint64_t>() > now) {
      listed.push_back(entry);
    }
  }
  return listed;
}

Result<void> Discovery::advertise(std::string_view request, std::string_view name,
                                  std::string_view proof, std::uint64_t expires) {
  if (!valid(request, name, proof, expires)) {
    return Error("Ongeldig toestelverzoek");
  }
  withdraw();
  const Error unavailable("Toestel delen niet beschikbaar");
  // The address of the default route, else the first of the band's network.
  std::optional<std::string> address = morvel_network::lan_ipv4();
  if (!address.has_value()) {
    const std::vector<std::string> lan = server::local::addresses();
    if (lan.empty()) {
      return unavailable;
    }
    address = lan.front();
  }
  morvel_output::ServiceRecord record;
  record.instance = "toestel-" + std::string(request.substr(0, kInstanceCodeCharacters));
  record.type = kServiceType;
  record.host = record.instance + ".local.";
  record.ipv4 = {*address};
  record.port = kAdvertisedPort;
  record.txt = {{"request", std::string(request)},
                {"name", std::string(name)},
                {"proof", std::string(proof)},
                {"expires", std::to_string(expires)}};
  Result<std::unique_ptr<morvel_output::Registration>> registered =
      morvel_output::register_avahi_service(record);
  if (!registered.has_value()) {
    return unavailable;
  }
  parts_->advertisement = std::move(*registered);
  return {};
}

void Discovery::withdraw() { parts_->advertisement.reset(); }

}  // namespace morvel_browser_bridge::onboarding_discovery
