// The confirmed download of a 64 MiB release from the update server's stand-in on loopback,
// with real TLS: the forced index check, the transfer hashed and written block by block, the
// flush, the rename and the receipt. Beside it, in the same run: a bare libcurl transfer of the
// same address into a file flushed to disk, and one SHA-256 pass over the same bytes. Goal: the
// download costs at most 1.2× the bare transfer plus the hash (download_vs_goal at most 1), as
// the digest is computed while streaming, never in a second pass.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <curl/curl.h>

#include "base/src/sha256.h"
#include "network/src/test_transport.h"
#include "network/src/updates.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"
#include "test_support/update_server.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReleaseBytes = 64u << 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_bench: %s failed\n", what);
    std::exit(1);
  }
}

double millis(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  const std::size_t length = size * count;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t written = ::write(fd, data + done, length - done);
    if (written <= 0) {
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<std::size_t>(written);
  }
  return length;
}

// A plain GET of `url` from the stand-in into `path`, flushed to disk: what any client must do.
void bare_transfer(const std::string& url, const morvel_test_support::HttpsStandIn& stand_in,
                   const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "bare file");
  CURL* handle = curl_easy_init();
  const std::string connect_to = "::127.0.0.1:" + std::to_string(stand_in.port());
  curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
  const std::string ca = stand_in.ca_file().string();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &to_file);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(const_cast<int*>(&fd)));
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  curl_slist_free_all(connect);
  check(code == CURLE_OK, "bare transfer");
  check(::fsync(fd) == 0 && ::close(fd) == 0, "bare flush");
}

void BM_DownloadAgainstBareTransferAndHash(benchmark::State& state) {
  const morvel_test_support::TempFolder folder("update-bench");
  morvel_test_support::HttpsStandIn stand_in(folder.path());
  morvel_test_support::UpdateServer server(stand_in);
  std::string bytes(kReleaseBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  }
  const bj::object release = server.publish("diredadi", "mac", "0.9.57", bytes);
  const std::string url(release.at("url").as_string());
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const morvel_test_support::ScopedEnv port(morvel_network::kServicePortVariable,
                                            std::to_string(stand_in.port()));
  const morvel_test_support::ScopedEnv ca(morvel_network::kServiceCaFileVariable,
                                          stand_in.ca_file().string());
  const fs::path root = folder.path() / "downloads";
  const fs::path bare = folder.path() / "bare.zip";
  double download_ms = 0;
  double bare_ms = 0;
  double hash_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::remove(bare);
    state.ResumeTiming();
    Clock::time_point begin = Clock::now();
    const auto stored =
        morvel_network::updates::download("diredadi", "mac", "0.9.56", release, root, true);
    download_ms += millis(Clock::now() - begin);
    state.PauseTiming();
    check(stored.has_value() && !stored->at("alreadyDownloaded").as_bool(), "download");
    begin = Clock::now();
    bare_transfer(url, stand_in, bare);
    bare_ms += millis(Clock::now() - begin);
    begin = Clock::now();
    const std::string hex = morvel_base::sha256::hex(bytes);
    hash_ms += millis(Clock::now() - begin);
    check(hex == release.at("sha256").as_string(), "hash");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["download_ms"] = download_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["hash_ms"] = hash_ms / n;
  state.counters["download_vs_goal"] = download_ms / (1.2 * (bare_ms + hash_ms));
}
BENCHMARK(BM_DownloadAgainstBareTransferAndHash)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
