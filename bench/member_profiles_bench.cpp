// What the member-profile step of every peer session costs with a journal at its size limit
// (eight members of about 262 KB each, just under 2 MiB): writing the own frame and hashing
// it, which each side does in every session, and reading, rewriting and hashing a peer's
// frame, which a side does when the digests differ. No Part sets a goal; both must stay far
// below the band wire's 2 s read time-out, which the other side spends waiting meanwhile.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "peer/src/member_exchange.h"
#include "peer/src/member_profiles.h"

namespace {

namespace mp = morvel_peer::member_profiles;

// One member's entry of `patches` font changes with 160-byte ids.
mp::Entry member(int number, int patches) {
  mp::Entry entry;
  entry.protocol = std::string(mp::kProtocol);
  entry.namespace_ = "band";
  entry.member = "lid-" + std::to_string(number);
  for (int i = 0; i < patches; ++i) {
    mp::Patch patch;
    const std::string n = std::to_string(i);
    patch.id = std::string(8 - n.size(), '0') + n + std::string(152, 'x');
    patch.at = 1'700'000'000'000;
    patch.section = "preferences";
    patch.path = {"setlist", "lyricFont"};
    patch.value = 20;
    entry.patches.push_back(std::move(patch));
  }
  return entry;
}

std::vector<mp::Entry> full_journal() {
  std::vector<mp::Entry> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back(member(i, 860));
  }
  return entries;
}

void BM_OwnAnnouncement(benchmark::State& state) {
  const std::vector<mp::Entry> entries = full_journal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string frame = mp::frame_text(entries);
    bytes = frame.size();
    benchmark::DoNotOptimize(mp::digest(frame));
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OwnAnnouncement)->Unit(benchmark::kMillisecond);

void BM_PeerFrameCheck(benchmark::State& state) {
  const std::string received = mp::frame_text(full_journal());
  for (auto _ : state) {
    boost::json::value json = morvel_base::json::parse(received, 7'340'032).value();
    const mp::Frame frame = mp::Frame::from_json(std::move(json)).value();
    benchmark::DoNotOptimize(mp::digest(mp::frame_bytes(frame).value()));
  }
  state.counters["frame_bytes"] = static_cast<double>(received.size());
}
BENCHMARK(BM_PeerFrameCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
