// The page's read of the member profile from the service's stand-in on loopback, with real
// TLS, against a full cache: 32 documents of about 19 KB, the file near its 614,400-byte limit,
// so every GET checks the answer, reads and parses the whole cache, replaces its document and
// writes the file again through its synced private temporary file. Beside it, in the same run:
// a bare libcurl GET of the same answer and one atomic write of the cache's bytes, what any
// client that keeps such a copy must do. Goal: the GET costs at most 1.5× the two
// (get_vs_goal at most 1). Freed blocks stay in the heap, as the application keeps them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <curl/curl.h>

#include "app/src/member_profile.h"
#include "app/src/service_origin.h"
#include "base/src/files.h"
#include "cloud/src/origin.h"
#include "test_support/https_stand_in.h"
#include "test_support/member_profiles.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace member_profile = morvel_setlist_app_lib::member_profile;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDocumentBytes = 18'900;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "member_profile_bench: %s failed\n", what);
    std::exit(1);
  }
}

double millis(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string data_of(std::size_t bytes) {
  return R"({"lyrics":")" + std::string(bytes, 'l') + R"("})";
}

std::size_t to_string(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A plain GET of the profile from the stand-in with the same bearer, into memory.
std::string bare_get(const morvel_test_support::HttpsStandIn& stand_in, const std::string& token) {
  CURL* handle = curl_easy_init();
  const std::string url =
      std::string(morvel_cloud::kServiceOrigin) + "/api/bandapp/v1/member-profile";
  const std::string connect_to = "::127.0.0.1:" + std::to_string(stand_in.port());
  curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
  const std::string bearer = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
  const std::string ca = stand_in.ca_file().string();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  curl_slist_free_all(connect);
  curl_slist_free_all(headers);
  check(code == CURLE_OK && !body.empty(), "bare GET");
  return body;
}

void BM_CachedGetAgainstBareGetAndWrite(benchmark::State& state) {
  const morvel_test_support::TempFolder data("member-profile-bench");
  const morvel_test_support::TempFolder online("member-profile-bench-online");
  morvel_test_support::HttpsStandIn stand_in(online.path());
  morvel_test_support::MemberProfiles profiles(stand_in);
  const std::string token = std::string(morvel_cloud::kTokenPrefix) + std::string(64, 'b');
  profiles.bind(token, "", "morvel", "Harlo");
  profiles.store("morvel", "Harlo", 12, data_of(kDocumentBytes));
  // 31 other documents of the same size, then the GET's own: the cache is full.
  for (int i = 0; i < 31; ++i) {
    member_profile::cache_write(
        data.path(), token, nullptr,
        bj::parse(morvel_test_support::profile_envelope("band-" + std::to_string(i), "Harlo", 1,
                                                        data_of(kDocumentBytes))));
  }
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const morvel_test_support::ScopedEnv port(morvel_cloud::kPortVariable,
                                            std::to_string(stand_in.port()));
  const morvel_test_support::ScopedEnv ca(morvel_cloud::kCaFileVariable,
                                          stand_in.ca_file().string());
  const std::optional<std::string> space = std::string("morvel");
  const auto get = [&] {
    return member_profile::request(data.path(), morvel_setlist_app_lib::kServiceOrigin, token,
                                   "Harlo", space, nullptr, bj::value({{"method", "GET"}}));
  };
  check(get().has_value(), "first GET");
  const fs::path cache = data.path() / member_profile::kCacheFile;
  const std::string cache_bytes =
      morvel_base::files::read_file(cache, member_profile::kMaxCacheBytes).value();
  check(cache_bytes.size() > 600'000, "a full cache");
  const fs::path bare_file = data.path() / "bare-cache.json";

  double get_ms = 0;
  double bare_ms = 0;
  for (auto _ : state) {
    Clock::time_point begin = Clock::now();
    const auto answered = get();
    get_ms += millis(Clock::now() - begin);
    state.PauseTiming();
    check(answered.has_value() && answered->at("status") == bj::value(200), "GET");
    begin = Clock::now();
    const std::string body = bare_get(stand_in, token);
    check(morvel_base::files::write_atomically(bare_file, cache_bytes,
                                               morvel_base::files::Privacy::Private)
              .has_value(),
          "bare write");
    bare_ms += millis(Clock::now() - begin);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["get_ms"] = get_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["cache_bytes"] = static_cast<double>(cache_bytes.size());
  state.counters["get_vs_goal"] = get_ms / (1.5 * bare_ms);
}
BENCHMARK(BM_CachedGetAgainstBareGetAndWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

}  // namespace
