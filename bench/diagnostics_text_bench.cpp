// The redaction of one free text (diagnostics::text) on inputs of 2,048 characters built to
// make the sixteen filters work hard, against plain prose of the same length: runs of digits
// and spaces (the number, telephone and address filters), quotations that never close, runs
// of key characters (the blob filter), a path that no "<" ends, and a run of blanks after a
// device-code label. Goal: the worst hostile input takes at most 20 times as long as the
// prose; each run reports its time and, as "x_prose", its multiple of the prose's time.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/src/diagnostics.h"

namespace {

namespace diagnostics = morvel_network::diagnostics;
constexpr std::size_t kLength = 2048;

// `unit` repeated up to exactly kLength bytes (every unit here is ASCII: one character each).
std::string filled(std::string_view unit) {
  std::string out;
  while (out.size() < kLength) {
    out += unit;
  }
  out.resize(kLength);
  return out;
}

struct Input {
  const char* name;
  std::string text;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = {
      {"prose", filled("De band speelt vanavond het tweede blok na de pauze, zonder gast. ")},
      {"digit_runs", filled("12345 ")},
      {"digit_space_run", filled("1 2 3 4 5 6 7 8 9 ")},
      {"long_digits", filled("0123456789")},
      {"unclosed_quotes", filled("\"het lied ")},
      {"one_unclosed_quote", "\"" + filled("a")},
      {"curly_quotes", filled("\xE2\x80\x9C"
                              "aaaa ")},
      {"blob_runs", filled("AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEf+/ ")},
      {"blob_one_short", filled("AbCdEfGhIjKlMnOpQrStUvWxYzAbCdE ")},
      {"path_without_end", "Fout in /home/telvi/" + filled("map/")},
      {"label_then_blanks", "morvel-cloud-1" + filled(" ")},
      {"ipv6_like", filled("ab:cd:")},
      {"mail_like", filled("a.b-c_d%e+f")},
  };
  return all;
}

double prose_nanoseconds() {
  static const double measured = [] {
    const std::string& prose = inputs().front().text;
    constexpr int kRounds = 400;
    for (int i = 0; i < kRounds; ++i) {  // Warm: the filters compile on the first call.
      benchmark::DoNotOptimize(diagnostics::text(prose));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      benchmark::DoNotOptimize(diagnostics::text(prose));
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / kRounds;
  }();
  return measured;
}

void BM_Text(benchmark::State& state) {
  const Input& input = inputs()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(input.name);
  const double prose = prose_nanoseconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(diagnostics::text(input.text));
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["x_prose"] = took.count() / static_cast<double>(state.iterations()) / prose;
}
BENCHMARK(BM_Text)->DenseRange(0, 12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
