// A long show of a band of three, each device a process of its own on loopback with the show
// library: the leader steps to the next song every 2 s and edits a song every 10 s, the two
// followers follow. Reports, after a warm-up, how fast each device's memory grows: its resident
// size and the bytes its heap holds in use, per hour of the show (goal: flat within a few MB
// an hour once warm). The heap keeps freed blocks, as the application sets it at start.
//
//   band_soak [--minutes=M] [--warmup=W] [--pace=P]
//
// M minutes of measuring after W minutes of warm-up (defaults 4 and 1), the show played P
// times faster than a real one (default 1); the growth is given per hour of the show.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/src/heap.h"
#include "base/src/uuid.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "network/src/tcp.h"
#include "peer/src/service.h"

namespace {

namespace bj = boost::json;
namespace bench = morvel_show_core::bench;
using morvel_show_core::Controller;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReportEvery = 5s;

std::uint16_t free_port() {
  const auto listener = morvel_network::tcp::Listener::bind_loopback(0);
  bench::check(listener.has_value(), "free port");
  return listener->port();
}

// The resident size and the heap's bytes in use of this process.
std::pair<double, double> memory() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  const struct mallinfo2 heap = ::mallinfo2();
  return {static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)),
          static_cast<double>(heap.uordblks + heap.hblkhd)};
}

// One device: its library in `folder`, its listener on `port`; the leader creates the band and
// writes the code to `code_file`, a follower waits for it and joins seeded with `leader_port`.
// Writes "<seconds> <resident> <heap>" every kReportEvery to standard output until `until`.
int device(std::string_view role, const std::string& folder, std::uint16_t port,
           std::uint16_t leader_port, const std::string& code_file, double pace,
           Clock::time_point until) {
  const bool leader = role == "leader";
  morvel_show_core::Data data = bench::show_library();
  data.actor = morvel_base::uuid::new_v4();
  auto made = Controller::from_data(std::filesystem::path(folder) / "library.json", std::move(data),
                                    morvel_show_core::Persistence::Saved);
  bench::check(made.has_value() && made->save().has_value(), "controller");
  const auto controller = std::make_shared<morvel_base::guarded::Guarded<Controller>>(
      std::string(morvel_peer::kRestart), std::move(made).value());
  morvel_peer::Options options;
  options.listen = {{127, 0, 0, 1}, port};
  options.discovery = false;
  auto created = morvel_peer::Service::with_options(
      controller, std::filesystem::path(folder) / "peer.json", std::move(options));
  bench::check(created.has_value(), "peer service");
  const std::shared_ptr<morvel_peer::Service> peer = std::move(created).value();
  if (leader) {
    bench::check(peer->api("peer/create", bj::value({{"name", "Leider"}})).has_value(),
                 "peer/create");
    const auto code = peer->api("peer/code", bj::object());
    bench::check(code.has_value(), "peer/code");
    { std::ofstream(code_file + ".part") << code->at("code").as_string().c_str(); }
    std::filesystem::rename(code_file + ".part", code_file);
    bench::check(peer->api("peer/mode", bj::value({{"mode", "lead"}})).has_value(), "peer/mode");
  } else {
    std::string code;
    while (code.empty()) {
      std::ifstream(code_file) >> code;
      std::this_thread::sleep_for(50ms);
    }
    const std::string seed = "127.0.0.1:" + std::to_string(leader_port);
    bench::check(peer->api("peer/join", bj::value({{"name", "Volger " + std::to_string(port)},
                                                   {"code", code},
                                                   {"seeds", bj::array{seed}}}))
                     .has_value(),
                 "peer/join");
  }
  const auto step = std::chrono::duration_cast<Clock::duration>(2s / pace);
  const Clock::time_point begin = Clock::now();
  Clock::time_point next_report = begin;
  int steps = 0;
  int version = 1;
  for (Clock::time_point next = begin; Clock::now() < until; next += step) {
    if (leader) {
      {
        auto show = controller->lock().value();
        bench::check(show->api("song/step", bj::value({{"direction", 1}})).has_value(),
                     "song/step");
        if (++steps % 5 == 0) {
          const auto edit = bench::show_song_edit(show->data(), steps / 5 % 100, ++version);
          bench::check(show->api("song/edit", edit).has_value(), "song/edit");
        }
      }
      peer->request_sync();
    }
    while (Clock::now() >= next_report) {
      const auto [resident, heap] = memory();
      std::printf("%.1f %.0f %.0f\n", std::chrono::duration<double>(Clock::now() - begin).count(),
                  resident, heap);
      std::fflush(stdout);
      next_report += kReportEvery;
    }
    std::this_thread::sleep_until(next);
  }
  peer->stop();
  return 0;
}

// The least-squares slope of `values` over `times`, per second.
double slope(const std::vector<double>& times, const std::vector<double>& values) {
  const double n = static_cast<double>(times.size());
  double st = 0;
  double sv = 0;
  double stt = 0;
  double stv = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    st += times[i];
    sv += values[i];
    stt += times[i] * times[i];
    stv += times[i] * values[i];
  }
  const double spread = n * stt - st * st;
  return spread == 0 ? 0 : (n * stv - st * sv) / spread;
}

double option(int argc, char** argv, std::string_view name, double fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with(name) && argument.size() > name.size() &&
        argument[name.size()] == '=') {
      return std::atof(argv[i] + name.size() + 1);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  (void)morvel_base::heap::keep_freed_blocks();
  const double minutes = option(argc, argv, "--minutes", 4);
  const double warmup = option(argc, argv, "--warmup", 1);
  const double pace = option(argc, argv, "--pace", 1);
  const auto total = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::ratio<60>>(minutes + warmup));
  const bench::TempFolder folder("band-soak");
  const std::string code_file = (folder.path() / "code").string();
  const std::uint16_t leader_port = free_port();
  const std::vector<std::string> roles{"leader", "follower", "follower"};
  struct Child {
    pid_t pid;
    std::FILE* out;
  };
  std::vector<Child> children;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const std::uint16_t port = i == 0 ? leader_port : free_port();
    const std::filesystem::path own = folder.path() / std::to_string(i);
    std::filesystem::create_directories(own);
    int pipe_ends[2];
    bench::check(::pipe(pipe_ends) == 0, "pipe");
    const pid_t pid = ::fork();
    bench::check(pid >= 0, "fork");
    if (pid == 0) {
      ::dup2(pipe_ends[1], STDOUT_FILENO);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
      std::_Exit(
          device(roles[i], own.string(), port, leader_port, code_file, pace, Clock::now() + total));
    }
    ::close(pipe_ends[1]);
    children.push_back(Child{pid, ::fdopen(pipe_ends[0], "r")});
  }
  // One reader per device, each keeping the reports after the warm-up.
  struct Series {
    std::vector<double> times, resident, heap;
  };
  std::vector<Series> series(children.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < children.size(); ++i) {
    readers.emplace_back([&, i] {
      double at = 0;
      double resident = 0;
      double heap = 0;
      while (std::fscanf(children[i].out, "%lf %lf %lf", &at, &resident, &heap) == 3) {
        if (at >= warmup * 60) {
          series[i].times.push_back(at);
          series[i].resident.push_back(resident);
          series[i].heap.push_back(heap);
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  int failed = 0;
  for (const Child& child : children) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    std::fclose(child.out);
  }
  std::printf("band of three, show library, %.0f min after %.0f min warm-up, pace %.1f\n", minutes,
              warmup, pace);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Series& s = series[i];
    if (s.times.size() < 2) {
      std::printf("%s %zu: too few reports\n", roles[i].c_str(), i);
      continue;
    }
    // Per second of the run, so per second of the show divided by the pace.
    const double per_hour = 3600.0 / pace / (1024 * 1024);
    std::printf(
        "%-8s %zu: resident %+.1f MB/h (now %.0f MB), heap in use %+.1f MB/h (now %.0f MB)\n",
        roles[i].c_str(), i, slope(s.times, s.resident) * per_hour,
        s.resident.back() / (1024 * 1024), slope(s.times, s.heap) * per_hour,
        s.heap.back() / (1024 * 1024));
  }
  return failed == 0 ? 0 : 1;
}
