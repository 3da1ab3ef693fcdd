// Speed of the trigger plan builder on a song with 64 presets, as the controller runs it under
// its lock for every song selection and trigger preview: once with every preset playing
// (192 events), once with only the first and the extra device playing along with the rest.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/trigger.h"

namespace {

namespace trigger = morvel_show_core::trigger;
namespace midi = morvel_show_core::midi;

constexpr int kPresets = 64;

std::string uuid(int n) {
  const std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

struct Library {
  std::vector<midi::Preset> presets;
  std::vector<midi::Device> devices;
  morvel_show_core::Song song;
  std::string extra = uuid(100'001);
};

// 64 presets, each a program change for a port device, a control change for the extra device
// (which has its own network destination) and one OSC message; 200 unrelated presets and 30
// devices stand before them, as in a band library, so lookups scan.
Library library() {
  Library result;
  for (int i = 0; i < 30; ++i) {
    midi::Device device;
    device.id = uuid(100'100 + i);
    device.name = "Apparaat " + std::to_string(i);
    device.channel = 1;
    device.numbering = "0..127";
    device.port = "Poort " + std::to_string(i);
    result.devices.push_back(device);
  }
  midi::Device extra = result.devices.front();
  extra.id = result.extra;
  extra.destination = midi::Destination{uuid(100'002), "Rack", "rtp_midi"};
  result.devices.push_back(extra);
  for (int i = 0; i < 200 + kPresets; ++i) {
    midi::Preset preset;
    preset.id = uuid(i);
    preset.name = "Preset " + std::to_string(i);
    midi::Program program;
    program.channel = 1;
    program.bank_msb = 0;
    program.program = static_cast<std::uint8_t>(i % 128);
    midi::Control control;
    control.channel = 2;
    control.controller = 7;
    control.value = 100;
    preset.steps = {
        midi::Step{result.devices[static_cast<std::size_t>(i % 30)].id, 0, midi::Message{program}},
        midi::Step{result.extra, 20, midi::Message{control}}};
    preset.trigger.osc = {trigger::Osc{"Mixer", "/scene", trigger::OscValue{i}, {}}};
    result.presets.push_back(preset);
    if (i >= 200) {
      result.song.presets.push_back(preset.id);
    }
  }
  result.song.id = uuid(999'999);
  result.song.title = "Zomer";
  return result;
}

void run(benchmark::State& state, const trigger::Settings& settings) {
  const Library inputs = library();
  for (auto _ : state) {
    const auto plan = trigger::build(inputs.song, inputs.presets, inputs.devices, settings, {});
    if (!plan.has_value()) {
      std::fprintf(stderr, "build: %s\n", plan.error().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(plan->events.size());
  }
}

void BM_BuildAllPresets(benchmark::State& state) {
  trigger::Settings settings;
  settings.all_presets = true;
  settings.between_presets_ms = 50;
  settings.after_component_ms = 10;
  run(state, settings);
}
BENCHMARK(BM_BuildAllPresets)->Unit(benchmark::kMicrosecond);

void BM_BuildFirstPresetWithExtraDevice(benchmark::State& state) {
  const Library inputs = library();
  trigger::Settings settings;
  settings.accompany_devices = {inputs.extra};
  settings.between_presets_ms = 50;
  run(state, settings);
}
BENCHMARK(BM_BuildFirstPresetWithExtraDevice)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
