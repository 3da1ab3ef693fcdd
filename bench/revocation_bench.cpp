// The merge of another bridge's revocations against the checks it must make for each, and the
// fetch from a loopback bridge with the merge against the merge plus a bare TLS GET of the
// same list. Goals: 512 new revocations merged in at most 1.2 times 512 chain checks and
// signature checks; fetch and merge in at most 1.3 times merge plus GET.
//
// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address.hpp>
#include <curl/curl.h>

#include "base/src/uuid.h"
#include "bench/ratio_reporter.h"
#include "browser-bridge/src/bridge_workers.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "browser-bridge/tests/recording_handler.h"
#include "test_support/temp_folder.h"
#include "test_support/test_pki.h"

namespace {

namespace server = morvel_browser_bridge::server;
namespace identity = morvel_browser_bridge::identity;
using morvel_test_support::TestPki;

// The benchmark names and the ratio titles in main spell out 512 themselves, so a change here must
// be carried through to them.
constexpr std::size_t kCount = 512;

// Three bridges of one band: `served` holds 512 revocations that `signer` signed, `merger`
// starts from no revocations before every measured merge.
struct Band {
  // The order matters: the signer must exist before it can sign, the list must be complete before
  // it goes into the served configuration, and the endpoint can be filled in only once the served
  // bridge has a port.
  Band() {
    signer = morvel_browser_bridge::testing::installed_bridge(pki, "setlist");
    const std::uint64_t now = morvel_browser_bridge::grants::now();
    for (std::size_t i = 0; i < kCount; ++i) {
      server::Revocation revocation;
      revocation.id = morvel_base::uuid::new_v4();
      revocation.issuer = signer.id;
      revocation.at = now;
      // The signature covers the issuer, the id and the time. The same `now` therefore goes into
      // `at` and into the signed text, because BM_Bare512Checks rebuilds that text from the
      // record's fields.
      revocation.signature =
          TestPki::sign(signer.key, TestPki::revocation_text(signer.id, revocation.id, now));
      revocation.certificate = signer.bundle->certificate;
      revocation.intermediate = signer.bundle->intermediate;
      revocations.push_back(std::move(revocation));
    }
    merger_config.identity = morvel_browser_bridge::testing::installed_bridge(pki, "setlist");
    merger = open("merger", merger_config);
    server::Config served_config;
    served_config.identity = morvel_browser_bridge::testing::installed_bridge(pki, "setlist");
    served_config.revoked = revocations;
    served = open("served", served_config);
    // The service was opened on port 0, so the system picks the port. It reads as zero until then,
    // and the endpoint below copies it only once.
    while (served->inner()->port.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    endpoint.id = served_config.identity.id;
    endpoint.host = morvel_browser_bridge::protocol::host_name(endpoint.id, "setlist");
    endpoint.port = served->inner()->port.load();
    endpoint.service = "setlist";
    endpoint.root = pki.root_hash();
    endpoint.namespace_ = "band";
    endpoint.addresses = {"127.0.0.1"};
  }
  // The service is given only a path, so the configuration has to be saved there first. Either
  // failure ends the program, since no benchmark can run without its bridges.
  std::unique_ptr<server::Service> open(const std::string& name, const server::Config& config) {
    const std::filesystem::path path = folder.path() / (name + ".json");
    if (!server::save(path, config).has_value()) {
      std::abort();
    }
    auto made = server::Service::create(
        "setlist", path, std::make_shared<server::RecordingHandler>(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    if (!made.has_value()) {
      std::abort();
    }
    return std::move(*made);
  }
  // Replaces the whole configuration in memory under its lock, which drops what an earlier merge
  // added. Without it only the first merge would be of 512 new revocations.
  void reset_merger() { **server::lock(merger->inner()->config) = merger_config; }

  // Declared first and so destroyed last, after both services whose configuration files lie in it.
  morvel_test_support::TempFolder folder{"revocation-bench"};
  TestPki pki;
  identity::Identity signer;
  std::vector<server::Revocation> revocations;
  server::Config merger_config;
  std::unique_ptr<server::Service> merger;
  std::unique_ptr<server::Service> served;
  server::Endpoint endpoint;
};

// Built at the first call and shared by all four benchmarks. Each calls it before its loop, so the
// signing of 512 revocations and the start of the bridges stay out of the measured time.
Band& band() {
  static Band made;
  return made;
}

void BM_Merge512(benchmark::State& state) {
  Band& b = band();
  for (auto _ : state) {
    state.PauseTiming();
    b.reset_merger();
    // The merge consumes its list, so each iteration needs a fresh copy, made while the timer is
    // stopped.
    std::vector<server::Revocation> incoming = b.revocations;
    state.ResumeTiming();
    // A run marked with an error is left out by RatioReporter. If no good run remains, the ratio
    // is printed as not measured.
    if (!server::merge_revocations(*b.merger->inner(), std::move(incoming)).has_value()) {
      state.SkipWithError("merge failed");
    }
  }
}
BENCHMARK(BM_Merge512)->Unit(benchmark::kMillisecond);

void BM_Bare512Checks(benchmark::State& state) {
  Band& b = band();
  const identity::Bundle& bundle = *b.merger_config.identity.bundle;
  // The leaf being checked is the signer's, so the host name is the signer's, while the root comes
  // from the merger's own bundle. Both identities were installed from the same pki.
  const std::string host = morvel_browser_bridge::protocol::host_name(b.signer.id, "setlist");
  for (auto _ : state) {
    const std::uint64_t now = morvel_browser_bridge::grants::now();
    for (const server::Revocation& revocation : b.revocations) {
      auto leaf = identity::verify_leaf_at(bundle.root, revocation.intermediate,
                                           revocation.certificate, host, now);
      auto checked = identity::verify_signature(
          leaf->public_key,
          server::revocation_text(revocation.issuer, revocation.id, revocation.at),
          revocation.signature);
      benchmark::DoNotOptimize(checked);
    }
  }
}
BENCHMARK(BM_Bare512Checks)->Unit(benchmark::kMillisecond);

void BM_FetchAndMerge(benchmark::State& state) {
  Band& b = band();
  for (auto _ : state) {
    state.PauseTiming();
    b.reset_merger();
    state.ResumeTiming();
    // No copy of the list is prepared here, as it comes over the connection from `served`.
    if (!server::fetch_and_merge(*b.merger->inner(), b.endpoint).has_value()) {
      state.SkipWithError("fetch failed");
    }
  }
}
BENCHMARK(BM_FetchAndMerge)->Unit(benchmark::kMillisecond);

// Counts the bytes and drops them. curl takes any return value other than the size it offered as a
// write error and ends the transfer.
std::size_t keep(char*, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// A plain TLS GET of the same list, then the same merge.
void BM_GetThenMerge(benchmark::State& state) {
  Band& b = band();
  const std::string url =
      "https://" + b.endpoint.host + ":" + std::to_string(b.endpoint.port) + "/v1/revocations";
  const std::string resolve =
      b.endpoint.host + ":" + std::to_string(b.endpoint.port) + ":127.0.0.1";
  std::string root = b.merger_config.identity.bundle->root;
  for (auto _ : state) {
    state.PauseTiming();
    b.reset_merger();
    std::vector<server::Revocation> incoming = b.revocations;
    state.ResumeTiming();
    // A new handle for each iteration has no connection to reuse, so every GET pays for its own
    // TCP connection and TLS handshake.
    CURL* handle = curl_easy_init();
    curl_slist* pinned = curl_slist_append(nullptr, resolve.c_str());
    curl_blob blob{root.data(), root.size(), CURL_BLOB_COPY};
    std::size_t bytes = 0;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bytes);
    if (curl_easy_perform(handle) != CURLE_OK || bytes == 0) {
      state.SkipWithError("GET failed");
    }
    // curl does not copy the resolve list, so it may be freed only after the transfer.
    curl_slist_free_all(pinned);
    curl_easy_cleanup(handle);
    // Merges the prepared copy, not the downloaded bytes, so turning the reply into revocations is
    // no part of this baseline.
    if (!server::merge_revocations(*b.merger->inner(), std::move(incoming)).has_value()) {
      state.SkipWithError("merge failed");
    }
  }
}
BENCHMARK(BM_GetThenMerge)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must equal the registered ones exactly. An option such as Iterations(1) adds a
  // suffix to the name, and the ratio would then read as not measured. With medians of 126 ms and
  // 100 ms the ratio is 1.26, above 1.2, and prints MISSED.
  reporter.print_ratio("Merge of 512 new revocations against their chain and signature checks",
                       "BM_Merge512", "BM_Bare512Checks", 1.2);
  reporter.print_ratio("Fetch and merge against a TLS GET of the same list and the merge",
                       "BM_FetchAndMerge", "BM_GetThenMerge", 1.3);
  benchmark::Shutdown();
  // A missed goal shows only in the printed line, not in the exit status.
  return 0;
}
