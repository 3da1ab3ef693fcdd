// The desktop side of the browser core's parity test (parity.test.mjs) and benchmark
// (bench/browser_core_bench.mjs): BrowserCore on the native build of the show core, with the
// wall clock and the random bytes pinned the way the test pins the page's. Reads one operation
// a line from stdin as JSON, {"op", "core", "a", "b"}, and writes one answer a line, {"ok",
// "value"}. The operation "time" runs its "a" (an operation's line) "b" times on a fresh copy
// of the core's snapshot each time and answers the microseconds that took.
//
//   browser_core_parity_native <start milliseconds> <random seed>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/random.h"
#include "browser-client/core/src/browser_core.h"

namespace {

namespace bj = boost::json;
using morvel_base::Result;
using morvel_browser_client::BrowserCore;

// The page's pinned random bytes in the test: xorshift32 from the seed, one byte a step.
class PinnedBytes {
 public:
  explicit PinnedBytes(std::uint32_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (std::uint8_t& byte : out) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      byte = static_cast<std::uint8_t>(state_ & 0xFF);
    }
  }

 private:
  std::uint32_t state_;
};

bj::object answer(bool ok, std::string value) {
  bj::object out;
  out["ok"] = ok;
  out["value"] = value;
  return out;
}

template <typename T>
bj::object answer(Result<T> result) {
  if (!result.has_value()) {
    return answer(false, std::move(result).error());
  }
  if constexpr (std::is_same_v<T, bool>) {
    return answer(true, *result ? "true" : "false");
  } else {
    return answer(true, std::move(result).value());
  }
}

bj::object answer(Result<void> result) {
  return result.has_value() ? answer(true, "") : answer(false, result.error());
}

std::string text_of(const bj::object& line, std::string_view key) {
  const bj::value* value = line.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: browser_core_parity_native <start milliseconds> <random seed>\n";
    return 2;
  }
  morvel_base::clock::ScopedWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(argv[1]))));
  PinnedBytes bytes(static_cast<std::uint32_t>(std::stoul(argv[2])));
  morvel_base::random::ScopedRandomOverride random(
      [&bytes](std::span<std::uint8_t> out) { bytes.fill(out); });

  std::map<std::string, std::optional<BrowserCore>> cores;
  std::string input;
  while (std::getline(std::cin, input)) {
    const Result<bj::value> parsed = morvel_base::json::parse(input, 64 * 1024 * 1024);
    if (!parsed.has_value() || !parsed->is_object()) {
      std::cerr << "parity: unreadable line\n";
      return 1;
    }
    const bj::object& line = parsed->as_object();
    const std::string op = text_of(line, "op");
    const std::string a = text_of(line, "a");
    const std::string b = text_of(line, "b");
    std::optional<BrowserCore>& core = cores[text_of(line, "core")];
    bj::object out;
    if (op == "time" && core.has_value()) {
      const Result<bj::value> inner = morvel_base::json::parse(a, 64 * 1024 * 1024);
      const std::string snapshot = core->snapshot().value();
      const int count = std::stoi(b);
      const bj::object& timed = inner->as_object();
      const std::string timed_op = text_of(timed, "op");
      const std::string ta = text_of(timed, "a");
      const std::string tb = text_of(timed, "b");
      std::chrono::steady_clock::duration spent{};
      for (int i = 0; i < count; ++i) {
        BrowserCore copy = BrowserCore::open(snapshot).value();
        const auto start = std::chrono::steady_clock::now();
        if (timed_op == "import_store") {
          (void)copy.import_store(ta);
        } else if (timed_op == "digest") {
          (void)copy.digest();
        } else {
          (void)copy.request(ta, tb);
        }
        spent += std::chrono::steady_clock::now() - start;
      }
      out = answer(true, std::to_string(
                             std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
    } else if (op == "advance") {
      clock.advance(std::chrono::milliseconds(std::stoll(a)));
      out = answer(true, "");
    } else if (op == "check_store") {
      out = answer(BrowserCore::check_store(a));
    } else if (op == "check_leadership") {
      out = answer(BrowserCore::check_leadership(a));
    } else if (op == "open") {
      Result<BrowserCore> opened = BrowserCore::open(a);
      out = opened.has_value() ? answer(true, "") : answer(false, opened.error());
      if (opened.has_value()) {
        core.emplace(std::move(opened).value());
      }
    } else if (!core.has_value()) {
      std::cerr << "parity: no core for " << op << "\n";
      return 1;
    } else if (op == "request") {
      out = answer(core->request(a, b));
    } else if (op == "snapshot") {
      out = answer(core->snapshot());
    } else if (op == "digest") {
      out = answer(true, core->digest());
    } else if (op == "follow") {
      out = answer(core->follow(a));
    } else if (op == "import_store") {
      out = answer(core->import_store(a));
    } else if (op == "raw_store") {
      out = answer(true, core->raw_store());
    } else if (op == "free") {
      core.reset();
      out = answer(true, "");
    } else {
      std::cerr << "parity: unknown operation " << op << "\n";
      return 1;
    }
    std::cout << bj::serialize(out) << "\n" << std::flush;
  }
  return 0;
}
