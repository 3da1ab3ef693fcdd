// One packet's marks in the send journal, as the cue executor makes them: mark_attempt before
// the packet and mark_packet_sent after it, each written ahead (copy, whole-file rewrite with
// fsync, rename). The journal holds 64 jobs of a realistic mix: 24 packets each (program and
// control changes over AppleMIDI, OSC datagrams), every eighth job with a 1 KiB SysEx dump as
// well; the last one runs. The target: one packet's two writes well under the executor's 5 ms
// wake. BM_CopyAndText times the same two changes without the file, to show what the disk
// costs; BM_PacketMarks/1 the same marks in a journal of one job. Run with TMPDIR=/dev/shm to
// see the processor's share alone.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_library.h"
#include "output/src/journal.h"

namespace {

namespace fs = std::filesystem;
using morvel_output::journal::Job;
using morvel_output::journal::Journal;
using morvel_output::journal::Packet;
using morvel_show_core::bench::check;

constexpr std::size_t kJobs = 64;
constexpr std::size_t kPacketsPerJob = 24;
constexpr std::size_t kSysExBytes = 1024;

Packet packet(std::uint32_t at_ms, std::string route, std::string transport,
              std::vector<std::uint8_t> bytes) {
  Packet made;
  made.at_ms = at_ms;
  made.route = std::move(route);
  made.transport = std::move(transport);
  made.host = boost::asio::ip::make_address_v4("192.168.1.40");
  made.port = made.transport == "osc" ? 10023 : 5004;
  made.bytes = std::move(bytes);
  return made;
}

// An OSC datagram of the size a mixer's scene recall has: "/scene/recall", ",i", an integer.
std::vector<std::uint8_t> osc_datagram(std::uint8_t scene) {
  std::vector<std::uint8_t> bytes = {'/', 's', 'c', 'e', 'n', 'e', '/', 'r', 'e', 'c', 'a', 'l',
                                     'l', 0,   0,   0,   ',', 'i', 0,   0,   0,   0,   0,   scene};
  return bytes;
}

Job job(std::size_t number) {
  Job made;
  made.id = morvel_show_core::bench::numbered_id(5, static_cast<int>(number));
  made.song_id = morvel_show_core::bench::numbered_id(1, static_cast<int>(number));
  made.title = "Nummer " + std::to_string(number);
  made.digest = std::string(64, 'a');
  made.generation = number;
  made.automatic_event = morvel_show_core::bench::numbered_id(6, static_cast<int>(number));
  made.phase = "sent";
  for (std::size_t i = 0; i < kPacketsPerJob; ++i) {
    const auto at = static_cast<std::uint32_t>(i * 40);
    const auto value = static_cast<std::uint8_t>((number + i) % 128);
    if (i % 3 == 2) {
      made.packets.push_back(packet(at, "Mixer", "osc", osc_datagram(value)));
    } else if (i % 3 == 1) {
      made.packets.push_back(packet(at, "Keys", "rtp_midi", {0xB0, 7, value}));
    } else {
      made.packets.push_back(packet(at, "Keys", "rtp_midi", {0xC0, value}));
    }
  }
  if (number % 8 == 0) {
    std::vector<std::uint8_t> dump(kSysExBytes, 0x55);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    made.packets.push_back(packet(0, "Synth", "rtp_midi", std::move(dump)));
  }
  made.attempted = made.packets.size();
  made.sent = made.packets.size();
  return made;
}

Journal realistic_journal(std::size_t count) {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < count; ++i) {
    jobs.push_back(job(i));
  }
  Job& running = jobs.back();
  running.phase = "queued";
  running.attempted = 0;
  running.sent = 0;
  return Journal(std::move(jobs));
}

// The next packet of the running job; when all were marked, `journal` starts over as `start`
// (and so does the file at `path`, when given), outside the timing.
std::size_t next_position(benchmark::State& state, Journal& journal, const Journal& start,
                          const fs::path* path) {
  const Job& running = journal.jobs().back();
  if (running.sent == running.packets.size()) {
    state.PauseTiming();
    journal = start;
    if (path != nullptr) {
      check(journal.save(*path).has_value(), "save to start over");
    }
    state.ResumeTiming();
  }
  return journal.jobs().back().sent;
}

void BM_PacketMarks(benchmark::State& state) {
  const morvel_show_core::bench::TempFolder folder("output-journal-bench");
  const fs::path path = folder.path() / "output-journal.json";
  const Journal start = realistic_journal(static_cast<std::size_t>(state.range(0)));
  Journal journal = start;
  check(journal.save(path).has_value(), "first save");
  std::fprintf(stderr, "output-journal.json: %ju bytes, %zu jobs\n",
               static_cast<std::uintmax_t>(fs::file_size(path)), journal.jobs().size());
  const std::string id = journal.jobs().back().id;
  for (auto _ : state) {
    const std::size_t position = next_position(state, journal, start, &path);
    const auto attempted = morvel_output::journal::write_ahead(
        journal, path, [&](Journal& copy) { return copy.mark_attempt(id, position); });
    const auto sent = morvel_output::journal::write_ahead(
        journal, path, [&](Journal& copy) { return copy.mark_packet_sent(id, position); });
    check(attempted.has_value() && sent.has_value(), "packet marks");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// 64 jobs, and one job alone: what the disk's sync costs whatever the size.
BENCHMARK(BM_PacketMarks)->Arg(kJobs)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two changes on copies, each serialised as save() does, without writing.
void BM_CopyAndText(benchmark::State& state) {
  const Journal start = realistic_journal(kJobs);
  Journal journal = start;
  const std::string id = journal.jobs().back().id;
  for (auto _ : state) {
    const std::size_t position = next_position(state, journal, start, nullptr);
    Journal first = journal;
    check(first.mark_attempt(id, position).has_value(), "attempt");
    benchmark::DoNotOptimize(first.text());
    Journal second = first;
    check(second.mark_packet_sent(id, position).has_value(), "sent");
    benchmark::DoNotOptimize(second.text());
    journal = std::move(second);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CopyAndText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
