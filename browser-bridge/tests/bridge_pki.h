// Bridges of a test band: identities whose certificate requests the test PKI signed, their
// bundles, and `openssl verify` as the independent second opinion on a chain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "browser-bridge/src/identity.h"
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
