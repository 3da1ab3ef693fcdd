// Importing a large BandHelper export into an empty library: 2,000 songs, 2,000 presets with
// programs, controllers and OSC messages, 32 devices, 100 setlists with links and breaks and
// a few smart lists, through Controller::api("library/import_bandhelper"): conversion, bundle
// checks, store edits, the whole-store check and the one save. The target: under 1 s.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "bench/bench_library.h"
#include "core/src/bandhelper.h"
#include "core/src/controller.h"
#include "core/src/records.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace morvel_show_core;
using bench::check;
using bench::song_id;

constexpr int kSongs = 2'000;
constexpr int kPresets = 2'000;
constexpr int kDevices = 32;
constexpr int kSets = 100;
// 100 setlists of 20 songs take up exactly the 2,000 songs, so with these values each song stands
// in one setlist; changing one count alone gives repeats or leaves songs out.
constexpr int kSongsPerSet = 20;
constexpr int kSmartLists = 4;

// Builds each table as an object of rows keyed by their number as text. Rows point at one another
// by these keys, so the modulos below keep device and preset references within the rows that
// exist.
bj::object export_tables() {
  bj::object devices;
  for (int i = 0; i < kDevices; ++i) {
    bj::object row;
    row["name"] = "Apparaat " + std::to_string(i);
    // Channels run from 1 to 16 and then repeat: devices 0 and 16 both get channel 1 on "Poort 0"
    // and differ only in name.
    row["channel"] = std::to_string(1 + i % 16);
    row["numbering"] = i % 2 == 0 ? "1" : "2";
    row["port"] = "Poort " + std::to_string(i % 4);
    devices[std::to_string(i)] = std::move(row);
  }
  bj::object osc_devices;
  // The key "1" is what every preset's oscMessages starts with; the two must change together.
  osc_devices["1"] = bj::object{{"name", "Mixer"}};

  bj::object presets;
  for (int i = 0; i < kPresets; ++i) {
    const std::string device = std::to_string(i % kDevices);
    bj::object row;
    row["name"] = "Klank " + std::to_string(i);
    // Preset 130 goes to device 130 % 32 = 2 and gets "2|0|2|30".
    row["midiPrograms"] = device + "|0|" + std::to_string(i % 128) + "|" + std::to_string(i % 100);
    row["midiControllers"] = device + "|7|100," + device + "|11|" + std::to_string(i % 128);
    row["oscMessages"] = "1|/scene/" + std::to_string(i) + "|" + std::to_string(i) + "(i)|0.5(f)";
    // Each preset names the next one and the last names preset 0, so the references form one
    // closed ring.
    row["midiPresets"] = std::to_string((i + 1) % kPresets);
    row["pinned"] = i % 10 == 0 ? "1" : "0";
    presets[std::to_string(i)] = std::move(row);
  }

  bj::object sets;
  for (int i = 0; i < kSets; ++i) {
    std::string tokens;
    for (int j = 0; j < kSongsPerSet; ++j) {
      // A mark is a token of its own before the song at that position, so a list has 23 tokens:
      // setlist 0 starts "0,1,2,/,3,4,~,5".
      if (j == 10) {
        tokens += "-,";
      } else if (j == 5) {
        tokens += "~,";
      } else if (j == 3) {
        tokens += "/,";
      }
      tokens += std::to_string((i * kSongsPerSet + j) % kSongs);
      tokens += ',';
    }
    bj::object row;
    row["name"] = "Optreden " + std::to_string(i);
    row["songs"] = tokens;
    row["timeBetweenSongs"] = "15";
    sets[std::to_string(i)] = std::move(row);
  }

  bj::object smart;
  for (int i = 0; i < kSmartLists; ++i) {
    bj::object row;
    row["name"] = "Slim " + std::to_string(i);
    row["filters"] = "6|5|" + std::to_string(190 - i);
    row["sortField"] = "6";
    smart[std::to_string(i)] = std::move(row);
  }

  bj::object layouts;
  layouts["1"] = bj::object{{"name", "Groot"}, {"columns", "3"}};

  bj::object tables;
  tables["midi_device"] = std::move(devices);
  tables["osc_device"] = std::move(osc_devices);
  tables["midi_preset"] = std::move(presets);
  tables["set_list"] = std::move(sets);
  tables["smart_list"] = std::move(smart);
  tables["layout"] = std::move(layouts);
  return tables;
}

// The songs travel beside the export as finished records, not as one of its tables.
bj::array songs() {
  bj::array list;
  for (int i = 0; i < kSongs; ++i) {
    Song song;
    song.id = song_id(i);
    song.title = "Nummer " + std::to_string(i);
    song.artist = "Band";
    song.bpm = static_cast<std::uint16_t>(60 + i % 140);
    song.duration_seconds = static_cast<std::uint16_t>(180 + i % 120);
    // The setlists name songs by this plain number, not by the record's id: song 7 has source_id
    // "7" and an id that ends in 000000000007.
    song.source_id = std::to_string(i);
    song.source_fields = {{"midiPresets", std::to_string(i) + "," + std::to_string(i + 1)},
                          {"tags", "rock"}};
    list.push_back(song.to_json());
  }
  return list;
}

// Built on the first call and shared by both benchmarks, which fetch it before their loops so that
// building it is not timed.
const bj::value& request_body() {
  static const bj::value body = [] {
    bj::object object;
    object["export"] = export_tables();
    object["songs"] = songs();
    object["context"] = bj::object{{"project", "Tour"},
                                   {"user", "anna"},
                                   {"default_break_seconds", 600},
                                   {"default_song_seconds", 240}};
    return bj::value(std::move(object));
  }();
  return body;
}

// Times the import through the controller, with a fresh controller for every pass; its destruction
// at the end of the loop body falls within the timed part.
void BM_ImportBandhelper(benchmark::State& state) {
  const bj::value& body = request_body();
  // Each import starts without a library folder, as on a new device.
  const bench::TempFolder folder("bandhelper-bench");
  std::size_t revisions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    // Removes the folder itself, with the library the previous pass left in it; the clock stands
    // still for this and for opening the controller.
    fs::remove_all(folder.path(), ignored);
    auto controller = Controller::create(folder.path() / "library.json");
    check(controller.has_value(), "open");
    state.ResumeTiming();
    const auto answer = controller->api("library/import_bandhelper", body);
    // The arguments are evaluated on success too, so error() may only be called when there is no
    // value.
    check(answer.has_value(), answer.has_value() ? "" : answer.error().c_str());
    revisions = controller->data().store.revision_count();
  }
  // Shows the size of the last import's store beside the time, so a changed workload is noticed.
  state.counters["revisions"] = static_cast<double>(revisions);
}
BENCHMARK(BM_ImportBandhelper)->Unit(benchmark::kMillisecond);

// The conversion alone, for comparison: the rest of the import is the bundle and the store.
void BM_ConvertBandhelper(benchmark::State& state) {
  const bj::value& body = request_body();
  for (auto _ : state) {
    // convert() takes the request by move, so each pass parses the body anew and the time includes
    // that parsing.
    auto request = bandhelper::Request::from_json(body);
    check(request.has_value(), "request");
    auto converted = bandhelper::convert(std::move(request).value());
    check(converted.has_value(), "convert");
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_ConvertBandhelper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
