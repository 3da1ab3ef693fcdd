// Speed of the output wire codecs on one cue job of 1,024 packets, the most a job may hold:
// the MIDI of a song's presets (bank and program changes, control changes, running-status
// note bursts, a patch dump in SysEx segments) split, segmented and wrapped as RTP-MIDI, and
// its OSC messages to the mixer, in the order plan resolution and the session produce them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "output/src/codec.h"

namespace {

namespace codec = morvel_output::codec;
namespace trigger = morvel_show_core::trigger;

constexpr std::size_t kPacketsPerJob = 1'024;

using Event = std::variant<codec::Bytes, trigger::Osc>;

codec::Bytes patch_dump(std::size_t size) {
  codec::Bytes bytes{0xF0, 0x41, 0x10, 0x42, 0x12};
  while (bytes.size() + 1 < size) {
    bytes.push_back(static_cast<std::uint8_t>(bytes.size() % 128));
  }
  bytes.push_back(0xF7);
  return bytes;
}

// One preset's worth of events; repeated, they make the job.
std::vector<Event> preset_events(int n) {
  const auto program = static_cast<std::uint8_t>(n % 128);
  std::vector<Event> events = {
      codec::Bytes{0xB0, 0x00, 0x01, 0xB0, 0x20, 0x02, 0xC0, program},   // 3 packets
      codec::Bytes{0xB9, 0x07, 0x64},                                    // 1
      codec::Bytes{0x91, 0x3C, 0x64, 0x40, 0x64, 0x43, 0x64, 0xF8},      // 4
      trigger::Osc{"Mixer", "/scene/recall", trigger::OscValue{n}, {}},  // 1
      trigger::Osc{"Mixer",
                   "/ch/01/mix",
                   trigger::OscValue{0.75f},
                   {trigger::OscValue{std::string("on")}, trigger::OscValue{-3}}},  // 1
      trigger::Osc{
          "Scherm", "/morvel/song", trigger::OscValue{std::string("Zomer in de stad")}, {}},  // 1
  };
  if (n % 8 == 0) {
    events.emplace_back(patch_dump(2'500));  // 3 segments
  }
  return events;
}

std::vector<Event> job_events() {
  std::vector<Event> events;
  for (int n = 0; n < 200; ++n) {
    const std::vector<Event> preset = preset_events(n);
    events.insert(events.end(), preset.begin(), preset.end());
  }
  return events;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Encodes events until the job holds kPacketsPerJob packets; returns the bytes produced.
std::size_t encode_job(const std::vector<Event>& events) {
  std::size_t packets = 0;
  std::size_t bytes = 0;
  std::uint16_t sequence = 0x1234;
  std::uint32_t timestamp = 0xFFFF'0000;
  for (const Event& event : events) {
    if (const trigger::Osc* message = std::get_if<trigger::Osc>(&event)) {
      const auto datagram = codec::osc(*message);
      if (!datagram) {
        fail(datagram.error());
      }
      bytes += datagram->size();
      if (++packets == kPacketsPerJob) {
        return bytes;
      }
      continue;
    }
    const auto commands = codec::midi_commands(std::get<codec::Bytes>(event));
    if (!commands) {
      fail(commands.error());
    }
    for (const codec::Bytes& command : *commands) {
      for (const codec::Bytes& payload : codec::segments(command)) {
        const auto packet = codec::rtp(payload, sequence++, timestamp += 10, 0x05064708);
        if (!packet) {
          fail(packet.error());
        }
        bytes += packet->size();
        if (++packets == kPacketsPerJob) {
          return bytes;
        }
      }
    }
  }
  fail("the job's events gave fewer than 1,024 packets");
}

void BM_EncodeJobOf1024Packets(benchmark::State& state) {
  const std::vector<Event> events = job_events();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = encode_job(events);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPacketsPerJob));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeJobOf1024Packets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
