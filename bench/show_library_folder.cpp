// Writes the show library (bench_library.h) as library.json into a data folder, so the
// benchmark of the real window (page_bench.sh) can start the application on it.
//
//   show_library_folder <data folder>
#include <cstdio>
#include <filesystem>

#include "bench/bench_library.h"
#include "core/src/controller.h"

int main(int argc, char** argv) {
  using namespace morvel_show_core;
  if (argc != 2) {
    std::fprintf(stderr, "usage: show_library_folder <data folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const auto written =
      Controller::from_data(folder / "library.json", bench::show_library(), Persistence::Saved);
  bench::check(written.has_value(), written.has_value() ? "" : written.error().c_str());
  const auto saved = written->save();
  bench::check(saved.has_value(), saved.has_value() ? "" : saved.error().c_str());
  return 0;
}
