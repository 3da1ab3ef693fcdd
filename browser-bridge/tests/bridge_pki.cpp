/*
 * Makes bridge identities, certificate bundles and signed tickets with a test certificate
 * authority, and runs openssl for an independent verdict on a chain. An identity's request becomes
 * JSON text, the authority answers with bundle text, and the bridge's own reader turns that into
 * the bundle to install. A ticket is serialised once, and the same bytes are signed and carried.
 * Broken steps on the way to a bundle show up as gtest expectations in the calling test.
 */
#include "browser-bridge/tests/bridge_pki.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "browser-bridge/src/protocol.h"

namespace morvel_browser_bridge::testing {

std::string request_answer(const identity::Identity& identity) {
  const auto csr = identity.csr();
  EXPECT_TRUE(csr.has_value());
  boost::json::object answer;
  answer["id"] = identity.id;
  answer["service"] = identity.service;
  // A missing request is sent as an empty string, so the expectation above is what reports it.
  answer["csr"] = csr ? *csr : std::string();
  return morvel_base::json::record_text(answer);
}

identity::Bundle bundle_for(const TestPki& pki, const identity::Identity& identity,
                            const TestPki::BundleSpec& spec) {
  const std::string text = pki.bundle_for_request(request_answer(identity), spec);
  EXPECT_FALSE(text.empty());
  // Boost.JSON throws on malformed text, so an empty answer ends the test here, after the
  // expectation has named it.
  const auto bundle = identity::read_bundle(boost::json::parse(text));
  EXPECT_TRUE(bundle.has_value());
  return bundle ? *bundle : identity::Bundle{};
}

identity::Identity installed_bridge(const TestPki& pki, std::string_view service,
                                    const TestPki::BundleSpec& spec) {
  auto made = identity::Identity::create(service);
  EXPECT_TRUE(made.has_value());
  identity::Identity bridge = std::move(*made);
  const auto installed = bridge.install(bundle_for(pki, bridge, spec));
  EXPECT_TRUE(installed.has_value()) << installed.error();
  return bridge;
}

TestPki::Keyed ticket_issuer(const TestPki& pki, std::string_view id, std::string_view service,
                             std::string_view role) {
  TestPki::LeafSpec spec;
  // The host name and the scope are built from the same id and service, so the certificate agrees
  // with itself.
  spec.host = protocol::host_name(id, service);
  spec.scopes = {morvel_test_support::scope_object(1, "band", service, role, id)};
  return pki.leaf_with_new_key(spec);
}

std::string ticket_payload(const local_access::LocalClaims& claims) {
  boost::json::object out;
  out["version"] = claims.version;
  out["id"] = claims.id;
  out["browser"] = claims.browser;
  out["service"] = claims.service;
  out["member"] = claims.member;
  out["writable"] = claims.writable;
  out["namespace"] = claims.namespace_;
  out["issuer"] = claims.issuer;
  out["issued"] = claims.issued;
  out["expires"] = claims.expires;
  return morvel_base::json::record_text(out);
}

local_access::LocalAccess ticket(const TestPki& pki, const TestPki::Keyed& issuer,
                                 const local_access::LocalClaims& claims) {
  std::string text = ticket_payload(claims);
  // Signed before the text is moved into the ticket below; afterwards there would be nothing left
  // to sign.
  std::string signature = TestPki::sign(issuer.key, TestPki::ticket_text(text));
  return local_access::LocalAccess{std::move(text), std::move(signature), issuer.certificate,
                                   pki.intermediate().certificate};
}

namespace {
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
}  // namespace

bool openssl_verifies(const std::filesystem::path& folder, std::string_view root,
                      std::string_view intermediate, std::string_view leaf, std::string_view host,
                      std::int64_t time) {
  write(folder / "root.pem", root);
  write(folder / "intermediate.pem", intermediate);
  write(folder / "leaf.pem", leaf);
  // The root file is the sole trust anchor: the system's certificate folder and store are switched
  // off, and the intermediate is offered for building the chain without being trusted.
  const std::string command = "openssl verify -no-CApath -no-CAstore -CAfile '" +
                              (folder / "root.pem").string() + "' -untrusted '" +
                              (folder / "intermediate.pem").string() + "' -attime " +
                              std::to_string(time) + " -purpose sslserver -verify_hostname '" +
                              std::string(host) + "' '" + (folder / "leaf.pem").string() + "'";
  return run(command).status == 0;
}

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    // The status is still -1 here, so a command that never started does not pass for success.
    return ran;
  }
  char buffer[4096];
  std::size_t got = 0;
  // Reads to the end before closing, so the child can write all its output.
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    ran.output.append(buffer, got);
  }
  const int status = pclose(pipe);
  // A child ended by a signal has no exit code and gives -1; an exit with 2 gives 2.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace morvel_browser_bridge::testing
