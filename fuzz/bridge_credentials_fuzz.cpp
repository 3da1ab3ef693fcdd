// What a stranger can hand the browser bridge as a credential: a certificate bundle, a
// browser grant and its claims, a local access ticket, another bridge's revocation list, a
// certificate chain and a certificate's scope. The first byte picks the reader, the rest is
// its text. Each reader's acceptance is a fixed point (what it accepts writes back to text it
// reads the same way), and nothing a stranger sends verifies for a bridge of the band: its
// keys are made when the target starts, so no input can carry their signatures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "browser-bridge/src/bridge_workers.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_access.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "fuzz/fuzz_support.h"
#include "test_support/test_pki.h"

namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
namespace bridge = morvel_browser_bridge;
namespace identity = morvel_browser_bridge::identity;
namespace grants = morvel_browser_bridge::grants;
namespace local_access = morvel_browser_bridge::local_access;
using morvel_fuzz::require;

constexpr std::size_t kMaxText = 256 * 1024;

// The band's authority and one of its bridges, made once for the whole run.
struct Band {
  morvel_test_support::TestPki pki;
  identity::Identity setlist = bridge::testing::installed_bridge(pki, "setlist");
};
const Band& band() {
  static const Band made;
  return made;
}

std::optional<bj::value> parsed(std::string_view text) {
  auto value = json::parse(text, kMaxText);
  if (!value.has_value()) {
    return std::nullopt;
  }
  return std::move(*value);
}

void bundle(std::string_view text) {
  const std::optional<bj::value> value = parsed(text);
  if (!value.has_value()) {
    return;
  }
  const auto read = identity::read_bundle(*value);
  if (!read.has_value()) {
    return;
  }
  const bj::value written = identity::to_json(*read);
  const auto again = identity::read_bundle(written);
  require(again.has_value(), "a written bundle does not read back", json::canonical_text(written));
  require(json::equal(identity::to_json(*again), written),
          "a written bundle reads back to another");
}

void grant(std::string_view text) {
  const std::optional<bj::value> value = parsed(text);
  if (!value.has_value()) {
    return;
  }
  const auto read = grants::Grant::read(*value);
  if (!read.has_value()) {
    return;
  }
  const bj::value written = read->to_json();
  const auto again = grants::Grant::read(written);
  require(again.has_value() && json::equal(again->to_json(), written),
          "a written grant does not read back the same");
  require(!read->verify(band().setlist).has_value(), "a stranger's grant verified");
}

void claims(std::string_view text) {
  const auto read = grants::Claims::read(text);
  if (!read.has_value()) {
    return;
  }
  const std::string payload = read->payload();
  const auto again = grants::Claims::read(payload);
  require(again.has_value() && again->payload() == payload,
          "written grant claims do not read back the same", payload);
}

void ticket(std::string_view text) {
  if (const auto claims_read = local_access::LocalClaims::read(text); claims_read.has_value()) {
    require(morvel_fuzz::well_formed_utf8(claims_read->member) &&
                morvel_fuzz::well_formed_utf8(claims_read->issuer),
            "ticket claims hold text that is not UTF-8");
  }
  const auto read = local_access::LocalAccess::read(text);
  if (!read.has_value()) {
    return;
  }
  const std::string written = read->text();
  const auto again = local_access::LocalAccess::read(written);
  require(again.has_value() && again->text() == written, "a written ticket does not read back",
          written);
  require(!read->verify(band().setlist).has_value(), "a stranger's ticket verified");
}

void revocations(std::string_view text) {
  const auto read = bridge::server::read_revocations(text);
  if (read.has_value()) {
    require(read->size() <= 100'000, "an unbounded revocation list was read");
  }
}

// Intermediate, leaf and host name, cut at NUL bytes.
void chain(std::string_view text) {
  const std::size_t first = text.find('\0');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  if (second == std::string_view::npos) {
    return;
  }
  const std::string_view intermediate = text.substr(0, first);
  const std::string_view leaf = text.substr(first + 1, second - first - 1);
  const std::string_view host = text.substr(second + 1);
  const auto verified = identity::verify_leaf_at(band().pki.root().certificate, intermediate, leaf,
                                                 host, 1'800'000'000);
  require(!verified.has_value(), "a stranger's certificate chained to the band's root");
}

void scope(std::string_view text) {
  const auto read = identity::read_scope(text);
  if (read.has_value()) {
    require(morvel_fuzz::well_formed_utf8(read->namespace_) &&
                morvel_fuzz::well_formed_utf8(read->service) &&
                morvel_fuzz::well_formed_utf8(read->role) &&
                morvel_fuzz::well_formed_utf8(read->id),
            "a scope holds text that is not UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxText) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      bundle(text);
      break;
    case 1:
      grant(text);
      break;
    case 2:
      claims(text);
      break;
    case 3:
      ticket(text);
      break;
    case 4:
      revocations(text);
      break;
    case 5:
      chain(text);
      break;
    default:
      scope(text);
      break;
  }
  return 0;
}
