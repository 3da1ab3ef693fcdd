// A song chosen on this device until its cue's first packet reaches the equipment, on the show
// library (bench_library.h: 2,000 songs) with a send journal of 63 jobs, output armed and one
// OSC route to a loopback socket. The selection saves library.json (about 6 MB) before the
// cue is queued, so three times are reported: the whole way from the choice to the first
// datagram (the iteration time); "after_save_ms", from the end of the library save to that
// datagram, the end being the moment the controller tells the title link of the selection,
// which it does as soon as the save has returned; and "after_rename_ms", from the moment the
// saved library.json was renamed into place (seen through inotify), which also counts the
// save's wait for the folder's flush. The goal is 3 ms for "after_save_ms" (one fsync and
// rename cost about 1.5 to 2 ms on the development disk). A second benchmark sends a cue of
// eight datagrams due at one moment.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/json.hpp>

#include "base/src/heap.h"
#include "base/src/udp.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "output/src/band_link.h"
#include "output/src/journal.h"
#include "output/src/route.h"
#include "output/src/service.h"
#include "test_support/udp_listener.h"

namespace {

namespace bj = boost::json;
using namespace morvel_show_core;
using bench::check;
// The wall clock, as the listener's datagrams carry the system's receive time in it.
using Clock = std::chrono::system_clock;

constexpr int kFirstSong = 1;   // Each of these two songs plays a preset that only sends OSC;
constexpr int kSecondSong = 2;  // the benchmark chooses them in turn.
constexpr int kKeptJobs = 63;

// The preset of song `number`, made to send `messages` times "/scene" `number` to the OSC
// device "Licht", all due at the moment the song is chosen.
midi::Preset osc_preset(int number, int messages) {
  midi::Preset preset = bench::preset(number);
  preset.steps.clear();
  trigger::Osc scene;
  scene.device = "Licht";
  scene.address = "/scene";
  scene.value = trigger::OscValue{std::int32_t{number}};
  preset.trigger.osc.assign(static_cast<std::size_t>(messages), scene);
  return preset;
}

// 63 finished jobs of eight OSC packets each, as an evening of cues leaves them.
morvel_output::journal::Journal kept_jobs(std::uint16_t port) {
  std::vector<morvel_output::journal::Job> jobs;
  for (int i = 0; i < kKeptJobs; ++i) {
    morvel_output::journal::Job job;
    job.id = bench::numbered_id(4, i);
    job.song_id = bench::song_id(i);
    job.title = "Nummer " + std::to_string(i);
    job.digest = std::string(64, 'a');
    job.generation = 1;
    job.phase = std::string(morvel_output::journal::kSent);
    for (int p = 0; p < 8; ++p) {
      morvel_output::journal::Packet packet;
      packet.at_ms = static_cast<std::uint32_t>(p * 10);
      packet.route = "Licht";
      packet.transport = "osc";
      packet.host = boost::asio::ip::address_v4::loopback();
      packet.port = port;
      packet.bytes = std::vector<std::uint8_t>(16, 0x2F);
      job.packets.push_back(std::move(packet));
    }
    job.attempted = job.packets.size();
    job.sent = job.packets.size();
    jobs.push_back(std::move(job));
  }
  return morvel_output::journal::Journal(std::move(jobs));
}

// The steady-clock moments at which library.json was renamed into place in `folder`.
class RenameWatch {
 public:
  explicit RenameWatch(const std::filesystem::path& folder) : fd_(inotify_init1(0)) {
    check(fd_ >= 0, "inotify");
    check(inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) >= 0, "inotify watch");
    thread_ = std::thread([this] { watch(); });
  }
  ~RenameWatch() {
    done_.store(true);
    thread_.join();
    close(fd_);
  }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (!done_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) {
        continue;  // Looks at `done_` again.
      }
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      const Clock::time_point now = Clock::now();
      if (got <= 0) {
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::strcmp(event->name, "library.json") == 0) {
          last_.store(now.time_since_epoch().count());
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  const int fd_;
  std::atomic<bool> done_{false};
  std::atomic<Clock::rep> last_{0};
  std::thread thread_;
};

// The title link's sender: sends nothing, and notes when the controller last told it of a
// selection, right after the library save returned.
class SaveEnd final : public morvel_base::udp::DatagramSender {
 public:
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_->load())); }

  morvel_base::Result<std::unique_ptr<morvel_base::udp::DatagramSocket>> open() override {
    last_->store(Clock::now().time_since_epoch().count());
    return std::unique_ptr<morvel_base::udp::DatagramSocket>(std::make_unique<Quiet>());
  }

 private:
  class Quiet final : public morvel_base::udp::DatagramSocket {
   public:
    morvel_base::Result<void> send(std::span<const std::uint8_t>) override { return {}; }
  };
  std::shared_ptr<std::atomic<Clock::rep>> last_ = std::make_shared<std::atomic<Clock::rep>>(0);
};

// Lets the previous cue finish its journal writes before the next choice, as songs are not
// chosen tens of milliseconds apart on stage.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// The show library with the two songs' presets sending `messages` OSC datagrams each to
// `lights`, an armed output service over it, and the journal of an evening's cues.
struct Stage {
  Stage(const bench::TempFolder& folder, const morvel_test_support::UdpListener& lights,
        int messages) {
    Data data = bench::show_library();
    data.trigger_settings.selection_action = true;
    for (const int song : {kFirstSong, kSecondSong}) {
      bench::put(data, std::string(midi::kPresetKeyPrefix) + bench::preset_id(song),
                 osc_preset(song, messages).to_json());
    }
    auto made =
        Controller::from_data(folder.path() / "library.json", std::move(data), Persistence::Saved);
    check(made.has_value(), made.has_value() ? "" : made.error().c_str());
    check(made->save().has_value(), "library.json");
    auto sender = std::make_unique<SaveEnd>();
    save_end = sender.get();
    made->install_title_sender(std::move(sender));
    check(made->api("link/set", bj::object{{"enabled", true}}).has_value(), "title link");
    auto controller = std::make_shared<morvel_base::Guarded<Controller>>("Herstart de app",
                                                                         std::move(made).value());

    morvel_output::Route route;
    route.key = "osc:Licht";
    route.name = "Licht";
    route.transport = "osc";
    route.host = boost::asio::ip::address_v4::loopback();
    route.port = lights.port();
    const std::vector<morvel_output::Route> routes{route};
    check(morvel_output::save_routes(folder.path() / "output.json", routes).has_value(), "routes");
    morvel_output::journal::Journal journal = kept_jobs(lights.port());
    check(journal.save(folder.path() / "output-journal.json").has_value(), "journal");

    auto made_service =
        morvel_output::Service::create(folder.path() / "output.json", controller,
                                       std::make_shared<morvel_output::NoBand>(controller),
                                       std::make_shared<morvel_output::NoGateway>());
    check(made_service.has_value(), made_service.has_value() ? "" : made_service.error().c_str());
    service = std::move(*made_service);
    const auto armed = service->api("output/arm", bj::object());
    check(armed.has_value(), armed.has_value() ? "" : armed.error().c_str());
  }

  // Chooses the other of the two songs.
  void choose() {
    number = number == kFirstSong ? kSecondSong : kFirstSong;
    const auto selected =
        service->select_local("song/select", bj::object{{"id", bench::song_id(number)}});
    check(selected.has_value(), selected.has_value() ? "" : selected.error().c_str());
    check(selected->at("warning").is_null(), "a warning");
  }

  std::shared_ptr<morvel_output::Service> service;
  const SaveEnd* save_end = nullptr;  // Owned by the controller.
  int number = kFirstSong;
};

// The `percent` percentile of `values`.
double percentile(std::vector<double> values, std::size_t percent) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

void BM_SelectToFirstPacket(benchmark::State& state) {
  check(morvel_base::heap::keep_freed_blocks(), "heap");  // As the application starts.
  const bench::TempFolder folder("output-select-bench");
  const morvel_test_support::UdpListener lights;
  check(lights.problem().empty(), "listener");
  Stage stage(folder, lights, 1);

  const RenameWatch renames(folder.path());
  std::vector<double> after_save;
  double after_rename_total = 0;
  for (auto _ : state) {
    settle();
    const Clock::time_point chosen = Clock::now();
    stage.choose();
    const auto datagram = lights.receive_from(5000);
    check(datagram.has_value(), "no datagram");
    const Clock::time_point arrived = datagram->arrived;
    state.SetIterationTime(std::chrono::duration<double>(arrived - chosen).count());
    after_save.push_back(
        std::chrono::duration<double, std::milli>(arrived - stage.save_end->last()).count());
    after_rename_total +=
        std::chrono::duration<double, std::milli>(arrived - renames.last()).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["after_save_ms"] =
      benchmark::Counter(std::accumulate(after_save.begin(), after_save.end(), 0.0) / iterations);
  state.counters["after_save_p90_ms"] = benchmark::Counter(percentile(after_save, 90));
  state.counters["after_rename_ms"] = benchmark::Counter(after_rename_total / iterations);
}
BENCHMARK(BM_SelectToFirstPacket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// A cue of eight OSC datagrams all due when the song is chosen: how late each arrives. The
// iteration time is the choice until the last datagram; "after_save_p99_ms" is the 99th
// percentile over all datagrams of the time from the end of the library save (as above), and
// "spread_p99_ms" that of the time from the cue's first datagram. Goal: every datagram within
// 5 ms of its planned time.
void BM_EightPacketCue(benchmark::State& state) {
  constexpr int kPackets = 8;
  check(morvel_base::heap::keep_freed_blocks(), "heap");
  const bench::TempFolder folder("output-cue-bench");
  const morvel_test_support::UdpListener lights;
  check(lights.problem().empty(), "listener");
  Stage stage(folder, lights, kPackets);

  std::vector<double> after_save;
  std::vector<double> spread;
  for (auto _ : state) {
    settle();
    const Clock::time_point chosen = Clock::now();
    stage.choose();
    Clock::time_point first;
    Clock::time_point arrived;
    for (int packet = 0; packet < kPackets; ++packet) {
      const auto datagram = lights.receive_from(5000);
      check(datagram.has_value(), "a datagram missing");
      arrived = datagram->arrived;
      if (packet == 0) {
        first = arrived;
      }
      after_save.push_back(
          std::chrono::duration<double, std::milli>(arrived - stage.save_end->last()).count());
      spread.push_back(std::chrono::duration<double, std::milli>(arrived - first).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(arrived - chosen).count());
  }
  state.counters["after_save_p99_ms"] = benchmark::Counter(percentile(after_save, 99));
  state.counters["spread_p99_ms"] = benchmark::Counter(percentile(spread, 99));
}
BENCHMARK(BM_EightPacketCue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
