/*
 * Runs two background loops over a bridge state they hold weakly. Each pass takes a strong
 * reference, works on a copy of the configuration, lets the reference go and pauses. The
 * certificate loop reports revocations, then asks for a certificate if one is due; the revocation
 * loop picks another bridge, reads its list and merges it. Results are written through a
 * ConfigChange and its commit, since the copies are for reading; the web server and the handler
 * hear of a change after that commit.
 */
#include "browser-bridge/src/bridge_workers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/parallel.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/config_change.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/protocol.h"
#include "cloud/src/origin.h"
#include "network/src/https.h"
#include "network/src/test_transport.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
namespace https = morvel_network::https;
using morvel_base::Error;
using morvel_base::Result;
using Clock = std::chrono::steady_clock;

// Pause between certificate passes, and between revocation passes while the bridge sleeps.
constexpr std::chrono::seconds kPass{1};
constexpr std::chrono::seconds kFetchPause{2};
// Must have passed since the last report attempt, accepted or not, before another one goes out.
constexpr std::chrono::seconds kReportEvery{30};
// Must have passed since the last certificate attempt, failed ones included.
constexpr std::chrono::seconds kCertificateEvery{60};
constexpr std::uint64_t kRenewBefore = 7'776'000;  // 90 days, in seconds.
// How far ahead of this clock a revocation's time may lie: at now = 1000 an `at` of 1300 passes
// and 1301 is refused.
constexpr std::uint64_t kFutureSlack = 300;
constexpr std::size_t kMaxPemBytes = 8192;
constexpr std::uint16_t kSetlistLocalPort = 17775;
constexpr std::uint16_t kOtherLocalPort = 17774;

// A JSON request to the maker's service, reached as a headless test run directs; it ends
// early once `stop` is requested.
https::Request service_request(std::string url, std::string body, const std::string& bearer,
                               const std::stop_token& stop) {
  https::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {"Accept: application/json", "Content-Type: application/json",
                     "Authorization: Bearer " + bearer};
  // The report's answer falls under this limit too, though nothing reads its body.
  request.max_body = kMaxCertificateAnswer;
  request.connect_timeout = std::chrono::milliseconds(5'000);
  request.total_timeout = std::chrono::milliseconds(15'000);
  request.route = https::Route::Direct;
  request.transport = morvel_network::test_transport_from_environment(
      morvel_network::kServicePortVariable, morvel_network::kServiceCaFileVariable);
  request.stop = stop;
  return request;
}

// Redirects count as failures here: 204 passes, 302 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Whole seconds, hence the division of `expires_at` by 1000 wherever the two are compared.
std::uint64_t wall_seconds() { return grants::now(); }

// Stores `text` as the last failure of the certificate worker; dropped on a poisoned lock.
void record_error(Inner& inner, std::string text) {
  if (auto held = lock(inner.web_error); held.has_value()) {
    **held = std::move(text);
  }
}

// The state of one certificate worker between passes.
struct CertificateClocks {
  // Starts 120 s back, beyond kCertificateEvery, so the first pass may ask at once. The report
  // clock does the same with 60 s against 30.
  Clock::time_point certificate = morvel_base::clock::monotonic_now() - std::chrono::seconds(120);
  Clock::time_point report = morvel_base::clock::monotonic_now() - std::chrono::seconds(60);
  // The comma-joined ids of the last accepted report. It lives as long as the thread, so a new
  // worker reports once more.
  std::string reported;
  // The LAN addresses in the last request whose certificate was committed. Unset at the start,
  // which makes a bridge with local access ask once in each run.
  std::optional<std::vector<std::string>> sent_addresses;
};

// Reports this bridge's own revocations when they changed since the last accepted report.
void report_revocations(Inner& inner, const Config& config, CertificateClocks& clocks,
                        const std::stop_token& stop) {
  // Collects the full list in stored order, not just the additions: after "a" was accepted, a new
  // "b" sends both. `joined` is the key that tells whether anything changed.
  bj::array ids;
  std::string joined;
  for (const Revocation& revocation : config.revoked) {
    // The list also holds revocations merged from other bridges; those are left out.
    if (revocation.issuer == config.identity.id) {
      ids.emplace_back(revocation.id);
      joined += (joined.empty() ? "" : ",") + revocation.id;
    }
  }
  const Clock::time_point now = morvel_base::clock::monotonic_now();
  if (!config.identity.bundle.has_value() || ids.empty() || joined == clocks.reported ||
      now - clocks.report <= kReportEvery) {
    return;
  }
  const std::optional<Provisioning> provisioning = inner.handler->provisioning();
  // Leaves before the clock is set, so the report is tried again at the next pass rather than 30 s
  // later.
  if (!provisioning.has_value()) {
    return;
  }
  // Set before sending, so a failed report also waits its 30 s instead of being repeated every
  // second.
  clocks.report = now;
  bj::object report;
  report["ids"] = std::move(ids);
  report["issuer"] = config.identity.id;
  report["service"] = config.identity.service;
  const https::Request request = service_request(
      std::string(morvel_cloud::kServiceOrigin) + "/api/bandapp/v1/browser/revocations",
      morvel_base::json::record_text(report), provisioning->token, stop);
  // Only an accepted report counts: a redirect is not followed, so it delivered nothing.
  if (is_success(https::perform(request).status)) {
    clocks.reported = joined;
  }
}

bool certificate_needed(const Inner& inner, const Config& config, const CertificateClocks& clocks,
                        std::optional<std::vector<std::string>>& addresses) {
  // Local access adds a reason to renew: the addresses differ from those last sent. The lists are
  // compared in order, so the same addresses in another order count as a change.
  if (inner.local_enabled) {
    addresses = local::addresses();
    if (!clocks.sent_addresses.has_value() || *clocks.sent_addresses != *addresses) {
      return true;
    }
  }
  // Without a bundle a certificate is always due. Otherwise it is due once less than 90 days
  // remain: at now = 1'000'000'000 an expiry of 1'007'775'999 s asks, 1'007'776'000 does not yet.
  return !config.identity.bundle.has_value() ||
         config.identity.bundle->expires_at / 1000 < wall_seconds() + kRenewBefore;
}

// One certificate request and its installation; the failure's sentence.
Result<void> renew(Inner& inner, const Config& config, const Provisioning& provisioning,
                   CertificateClocks& clocks, const std::stop_token& stop) {
  bj::object body;
  body["id"] = config.identity.id;
  body["service"] = config.identity.service;
  // A renewal keeps the role of the installed bundle; the provisioning scope serves the first
  // request alone.
  body["role"] =
      config.identity.bundle.has_value() ? config.identity.bundle->role : provisioning.scope;
  body["csr"] = TRY(config.identity.csr());
  std::optional<std::vector<std::string>> sent;
  if (inner.local_enabled) {
    local::advertise(body, config.identity.service);
    // Reads the addresses back from the body, so that what is remembered is exactly what was sent.
    // A missing key gives a null value here and ends in the error below.
    const bj::array* listed = body["lan_ipv4"].if_array();
    if (listed == nullptr) {
      return Error("Lokaal brugadres ongeldig");
    }
    sent.emplace();
    for (const bj::value& address : *listed) {
      if (!address.is_string()) {
        return Error("Lokaal brugadres ongeldig");
      }
      sent->emplace_back(address.get_string());
    }
  }
  const https::Request request = service_request(
      std::string(morvel_cloud::kServiceOrigin) + "/api/bandapp/v1/browser/certificate",
      morvel_base::json::canonical_text(body), provisioning.token, stop);
  const https::Response answer = https::perform(request);
  if (answer.kind == https::Response::Kind::NoClient) {
    return Error("Online brugclient niet beschikbaar");
  }
  if (answer.kind == https::Response::Kind::Unreachable) {
    return Error("Online brugcertificaat nog niet bereikbaar");
  }
  // Tested before the size and break-off checks, so an oversized error page is reported by its
  // HTTP status.
  if (!is_success(answer.status)) {
    return Error("Online brugcertificaat nog niet beschikbaar (HTTP " +
                 std::to_string(answer.status) + ")");
  }
  if (answer.kind == https::Response::Kind::TooLarge) {
    return Error("Brugcertificaat te groot");
  }
  if (answer.kind == https::Response::Kind::BrokenOff) {
    return Error("Brugcertificaat onderbroken");
  }
  const Result<bj::value> parsed = morvel_base::json::parse(answer.body, kMaxCertificateAnswer);
  // The empty error merely carries a failed parse into the shared check below; its text is never
  // shown.
  Result<identity::Bundle> bundle =
      parsed.has_value() ? identity::read_bundle(*parsed) : Result<identity::Bundle>(Error(""));
  if (!bundle.has_value()) {
    return Error("Brugcertificaat ongeldig");
  }
  Result<ConfigChange> change = ConfigChange::begin(inner);
  if (!change.has_value()) {
    return {};  // Ends the attempt without a record.
  }
  Config& copy = change->copy();
  // Taken before install_at, which may replace the bundle this text is compared with.
  const std::optional<std::string> before = copy.identity.bundle.has_value()
                                                ? std::optional(copy.identity.bundle->certificate)
                                                : std::nullopt;
  // Installs into the change's own copy, not into `config`, which was taken before a request that
  // may last 15 s. A refusal returns before the commit.
  TRY(copy.identity.install_at(std::move(*bundle), wall_seconds()));
  const bool changed = before != copy.identity.bundle->certificate;
  TRY(change->commit());
  // Remembered after the commit, so a failed attempt leaves the addresses marked as unsent and the
  // next one is still due.
  if (sent.has_value()) {
    clocks.sent_addresses = std::move(sent);
  }
  // Replaces the failure an earlier attempt may have left.
  record_error(inner, "");
  // The same certificate text again needs no restart, so open connections are not cut for it.
  if (changed) {
    signal_shutdown(inner.server);  // The web worker starts it again with the new certificate.
  }
  return {};
}

bool pause(const std::stop_token& stop, std::chrono::seconds length) {
  // Sleeps in slices of 50 ms, so a stop request is noticed about that soon even in a longer
  // pause. False means the worker must end.
  const Clock::time_point until = Clock::now() + length;
  while (Clock::now() < until) {
    if (stop.stop_requested()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stop.stop_requested();
}

// The other bridge whose turn it is, of the band's bridges found on the LAN.
std::optional<Endpoint> next_bridge(Inner& inner, const Config& config, std::uint64_t& passes) {
  // The caller must have checked that a bundle is installed; revocation_worker does.
  const identity::Bundle& bundle = *config.identity.bundle;
  std::vector<Endpoint> candidates;
  {
    // The lock covers the copying alone; the network fetch that follows runs without it.
    auto held = lock(inner.endpoints);
    if (!held.has_value()) {
      return std::nullopt;
    }
    // Keeps bridges of the same service, root and namespace, other than this one. An address is
    // required because fetch_from takes the first without looking.
    for (const auto& [id, endpoint] : **held) {
      if (endpoint.id != config.identity.id && endpoint.service == config.identity.service &&
          endpoint.root == bundle.root_hash && endpoint.namespace_ == bundle.namespace_ &&
          !endpoint.addresses.empty()) {
        candidates.push_back(endpoint);
      }
    }
  }
  if (candidates.empty()) {
    return std::nullopt;
  }
  // Takes turns: with three candidates the first passes pick index 1, 2, 0, 1. When the number of
  // candidates changes the turn may jump, but it stays within the list.
  ++passes;
  return candidates[passes % candidates.size()];
}

Result<void> fetch_from(Inner& inner, const Config& config, const Endpoint& bridge,
                        const std::stop_token& stop = {}) {
  // The other bridge at the address it announced, trusted through the band's root alone.
  https::Request request;
  // Needs an installed bundle, which both callers check first. The URL keeps the host name, so TLS
  // is checked against that name, while `resolve` below ties it to the announced address without a
  // DNS lookup.
  request.url = "https://" + bridge.host + ":" + std::to_string(bridge.port) + "/v1/revocations";
  request.headers = {"Accept: application/json"};
  request.max_body = kMaxRevocationsAnswer;
  request.connect_timeout = std::chrono::milliseconds(2'000);
  request.total_timeout = std::chrono::milliseconds(3'000);
  request.route = https::Route::Direct;
  request.root_pem = config.identity.bundle->root;
  request.resolve =
      bridge.host + ":" + std::to_string(bridge.port) + ":" + bridge.addresses.front();
  request.stop = stop;
  const https::Response answer = https::perform(request);
  if (answer.kind == https::Response::Kind::NoClient) {
    return Error("Brugclient ontbreekt");
  }
  if (answer.kind == https::Response::Kind::Unreachable) {
    return Error("Andere brug offline");
  }
  if (!is_success(answer.status)) {
    return {};
  }
  if (answer.kind == https::Response::Kind::TooLarge) {
    return Error("Intrekkingen te groot");
  }
  if (answer.kind == https::Response::Kind::BrokenOff) {
    return Error("Intrekkingen onderbroken");
  }
  // A malformed list ends here as a whole, before the merge starts judging entries one by one.
  return merge_revocations(inner, TRY(read_revocations(answer.body)));
}

// Whether `revocation` may be stored: sound fields, a leaf the band's authority certified for
// its issuer in this namespace and service, and its signature.
Result<void> check_revocation(const Config& config, const Revocation& revocation,
                              std::uint64_t now) {
  const identity::Bundle& bundle = *config.identity.bundle;
  // The cheap field and size checks come first, so an oversized certificate never reaches the
  // chain check.
  if (!morvel_base::uuid::parse(revocation.id).has_value() ||
      !morvel_base::uuid::parse(revocation.issuer).has_value() || revocation.at == 0 ||
      revocation.at > now + kFutureSlack || revocation.certificate.size() > kMaxPemBytes ||
      revocation.intermediate.size() > kMaxPemBytes) {
    return Error("Webintrekking ongeldig");
  }
  // The intermediate comes with the entry, but the chain must end at the installed root. The
  // expected host name is built from the claimed issuer, so another bridge's certificate does not
  // fit.
  const identity::VerifiedLeaf leaf = TRY(identity::verify_leaf_at(
      bundle.root, revocation.intermediate, revocation.certificate,
      protocol::host_name(revocation.issuer, config.identity.service), now));
  if (leaf.scope.namespace_ != bundle.namespace_ || leaf.scope.service != config.identity.service ||
      leaf.scope.id != revocation.issuer) {
    return Error("Webintrekking hoort bij een andere band/app");
  }
  // The signature covers issuer, id and time together; an entry with a later `at` put in to
  // prolong it fails here.
  return identity::verify_signature(
      leaf.public_key, revocation_text(revocation.issuer, revocation.id, revocation.at),
      revocation.signature);
}

bool stored(const std::vector<Revocation>& list, const Revocation& revocation) {
  // Id and issuer together identify a revocation: the same id from another issuer is a separate
  // entry.
  return std::any_of(list.begin(), list.end(), [&](const Revocation& known) {
    return known.id == revocation.id && known.issuer == revocation.issuer;
  });
}

}  // namespace

Result<std::vector<Revocation>> read_revocations(std::string_view text) {
  const Error invalid("Intrekkingen ongeldig");
  const Result<bj::value> parsed = morvel_base::json::parse(text, kMaxRevocationsAnswer);
  // A failed parse, a non-object and a missing key all become a null pointer, so one test below
  // handles them. `list` points into `parsed`, which must outlive it.
  const bj::object* object = parsed.has_value() ? parsed->if_object() : nullptr;
  const bj::value* list = object != nullptr ? object->if_contains("revoked") : nullptr;
  if (list == nullptr || !list->is_array()) {
    return invalid;
  }
  std::vector<Revocation> revocations;
  revocations.reserve(list->get_array().size());
  for (const bj::value& entry : list->get_array()) {
    Result<Revocation> read = Revocation::read(entry);
    // One unreadable entry refuses the whole answer; nothing partial is returned.
    if (!read.has_value()) {
      return invalid;
    }
    revocations.push_back(std::move(*read));
  }
  return revocations;
}

Result<void> fetch_and_merge(Inner& inner, const Endpoint& bridge) {
  const Config config = TRY(copy_config(inner));
  if (!config.identity.bundle.has_value()) {
    return Error("Brug niet ingericht");
  }
  // Passes no stop token, so the fetch runs to its end or its 3 s limit.
  return fetch_from(inner, config, bridge);
}

Result<void> merge_revocations(Inner& inner, std::vector<Revocation> incoming) {
  // Counts entries before duplicates are removed: 513 copies of one revocation are refused too.
  if (incoming.size() > kMaxRevocationsIn) {
    return Error("Te veel webintrekkingen");
  }
  const Config config = TRY(copy_config(inner));
  if (!config.identity.bundle.has_value()) {
    return Error("Brug niet ingericht");
  }
  const std::uint64_t now = wall_seconds();
  // A grant revoked longer ago than a grant lives has expired on its own, and its issuer's
  // certificate may have too: such an entry, or a bad one, never holds the others back.
  std::vector<Revocation> candidates;
  for (Revocation& revocation : incoming) {
    // Duplicates within `incoming` are dropped as well. The age limit is inclusive: if a grant
    // lived 100 s, then at now = 1000 an `at` of 900 stays and 899 goes.
    if (!stored(config.revoked, revocation) && !stored(candidates, revocation) &&
        revocation.at + grants::kMaxLife >= now) {
      candidates.push_back(std::move(revocation));
    }
  }
  // The chain and signature checks, each on its own entry, spread over the cores.
  std::vector<char> sound(candidates.size(), 0);
  // Each call writes its own element, so no lock is needed. The elements are char because
  // vector<bool> packs neighbours into shared bytes, which parallel writes would corrupt.
  morvel_base::parallel::for_each(candidates.size(), [&](std::size_t i) {
    sound[i] = check_revocation(config, candidates[i], now).has_value() ? 1 : 0;
  });
  std::vector<Revocation> accepted;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (sound[i] != 0) {
      accepted.push_back(std::move(candidates[i]));
    }
  }
  // With nothing new, neither the configuration nor the handler is touched.
  if (accepted.empty()) {
    return {};
  }
  std::vector<Revocation> revoked;
  {
    ConfigChange change = TRY(ConfigChange::begin(inner));
    Config& copy = change.copy();
    // A stored revocation older than any grant's life guards nothing any more: it gives up
    // its place, so the history never fills with the dead.
    copy.drop_expired_revocations(now);
    for (Revocation& revocation : accepted) {
      // Checked again because the configuration may have changed since the copy used above, during
      // the signature checks.
      if (!stored(copy.revoked, revocation)) {
        copy.revoked.push_back(std::move(revocation));
      }
    }
    // Leaves before the commit, so none of this batch is stored: 510 kept entries plus 3 new ones
    // make 513 and fail together.
    if (copy.revoked.size() > kMaxRevocationsIn) {
      return Error("Webintrekkingshistorie vol; bestaande intrekkingen behouden");
    }
    revoked = copy.revoked;
    TRY(change.commit());
  }
  // Runs after the commit succeeded and the change has gone out of scope, so the handler is not
  // told of a revocation that failed to save.
  for (const Revocation& revocation : revoked) {
    inner.handler->duvo_revoke(revocation.issuer, revocation.id);
  }
  return {};
}

void certificate_worker(const std::weak_ptr<Inner>& weak, std::stop_token stop) {
  CertificateClocks clocks;
  while (!stop.stop_requested()) {
    {
      // The strong reference ends with this block, before the pause, so a waiting thread does not
      // keep the bridge alive.
      const std::shared_ptr<Inner> inner = weak.lock();
      if (inner == nullptr || inner->stopping.load()) {
        return;
      }
      if (inner->sleeping.load()) {
        signal_shutdown(inner->server);
      } else {
        const Result<Config> copied = copy_config(*inner);
        // Without a readable configuration this worker ends for good, unlike revocation_worker,
        // which tries again.
        if (!copied.has_value()) {
          return;
        }
        const Config& config = *copied;
        report_revocations(*inner, config, clocks, stop);
        // An expired certificate is refused by every browser: the server stops, and the web
        // worker waits for a new bundle.
        if (config.identity.bundle.has_value() &&
            config.identity.bundle->expires_at / 1000 <= wall_seconds()) {
          signal_shutdown(inner->server);
        }
        std::optional<std::vector<std::string>> addresses;
        // The clock is tested before the need, so addresses are not looked up within 60 s of an
        // attempt. While nothing is due the clock stays put and the need is judged every pass.
        if (config.enabled &&
            morvel_base::clock::monotonic_now() - clocks.certificate > kCertificateEvery &&
            certificate_needed(*inner, config, clocks, addresses)) {
          if (const std::optional<Provisioning> provisioning = inner->handler->provisioning()) {
            // Set once provisioning is there and before the request: a failure waits out the
            // minute, while missing provisioning is looked for again next pass.
            clocks.certificate = morvel_base::clock::monotonic_now();
            if (Result<void> renewed = renew(*inner, config, *provisioning, clocks, stop);
                !renewed.has_value()) {
              record_error(*inner, renewed.error());
            }
          }
        }
      }
    }
    if (!pause(stop, kPass)) {
      return;
    }
  }
}

void revocation_worker(const std::weak_ptr<Inner>& weak, std::stop_token stop) {
  // Kept outside the loop so that the turn moves on from pass to pass.
  std::uint64_t passes = 0;
  while (!stop.stop_requested()) {
    std::chrono::seconds wait = kFetchPause;
    {
      const std::shared_ptr<Inner> inner = weak.lock();
      if (inner == nullptr) {
        return;
      }
      if (inner->sleeping.load()) {
        // A sleeping bridge fetches nothing and is looked at each second, so fetching resumes soon
        // after it wakes.
        wait = kPass;
      } else if (inner->stopping.load()) {
        return;
      } else if (const Result<Config> copied = copy_config(*inner); copied.has_value()) {
        const Config& config = *copied;
        // The bundle test is the precondition of both next_bridge and fetch_from, which
        // dereference it unchecked.
        if (config.enabled && config.identity.bundle.has_value()) {
          if (const std::optional<Endpoint> bridge = next_bridge(*inner, config, passes)) {
            // Its failure waits for the next pass: the next bridge may answer.
            static_cast<void>(fetch_from(*inner, config, *bridge, stop));
          }
        }
      }
    }
    if (!pause(stop, wait)) {
      return;
    }
  }
}

}  // namespace morvel_browser_bridge::server
