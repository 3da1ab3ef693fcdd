// Bridges of a test band: identities whose certificate requests the test PKI signed, their
// bundles, and `openssl verify` as the independent second opinion on a chain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_access.h"
#include "test_support/test_pki.h"

namespace morvel_browser_bridge::testing {

using morvel_test_support::TestPki;

// The answer of "bridge/certificate-request" for `identity`: {"id", "service", "csr"}.
std::string request_answer(const identity::Identity& identity);
// The bundle `pki` signs for `identity`'s request.
identity::Bundle bundle_for(const TestPki& pki, const identity::Identity& identity,
                            const TestPki::BundleSpec& spec = {});
// A new identity for `service` with the bundle of `pki` installed.
identity::Identity installed_bridge(const TestPki& pki, std::string_view service,
                                    const TestPki::BundleSpec& spec = {});

// A band certificate (in namespace "band") for the bridge `id` of `service` with `role`, and
// its key: what signs the local access tickets issued in that bridge's name.
TestPki::Keyed ticket_issuer(const TestPki& pki, std::string_view id, std::string_view service,
                             std::string_view role);
// The payload of `claims`: the ten members in their order, compact.
std::string ticket_payload(const local_access::LocalClaims& claims);
// A ticket over `claims` signed with `issuer`'s key, as the online service makes them.
local_access::LocalAccess ticket(const TestPki& pki, const TestPki::Keyed& issuer,
                                 const local_access::LocalClaims& claims);

// Whether `openssl verify` accepts `leaf` through `intermediate` to `root` alone as a TLS
// server certificate for `host` at `time`; the PEMs are written to `folder`.
bool openssl_verifies(const std::filesystem::path& folder, std::string_view root,
                      std::string_view intermediate, std::string_view leaf, std::string_view host,
                      std::int64_t time);

// Runs `command` through the shell; its standard output and error, and its exit status.
struct Ran {
  std::string output;
  int status = -1;
};
Ran run(const std::string& command);

}  // namespace morvel_browser_bridge::testing
