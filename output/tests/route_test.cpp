/*
 * Tests the list of output routes on its whole way: from JSON to Route values, through the rules
 * of validate(), to the file and back, and on to lookup by key. Small builders make a valid route
 * of each kind, and the table tests spoil one thing at a time and compare the exact refusal.
 * Reading rejects a list as a whole, so one bad entry is enough for a row. The file tests each
 * work in a folder of their own and look at the bytes on disk as well as the result, since a
 * failed load or save must leave earlier data as it was.
 */
#include "output/src/route.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "test_support/temp_folder.h"

namespace morvel_output {
namespace {

namespace fs = std::filesystem;
using morvel_base::Result;
using morvel_test_support::TempFolder;

// The expected sentences are written out as literals, so a changed wording in the validator fails
// these tests. kRoutesInvalid, kRoutesDamaged and kInvalidTarget are compared by name instead, so
// their wording can change without a failure here.
constexpr std::string_view kTooMany = "Gebruik maximaal 32 uitvoerroutes";
constexpr std::string_view kKeyOrName = "Route heeft geen unieke sleutel of geldige naam";
constexpr std::string_view kAndroidShape =
    "Android-MIDI gebruikt een eigen apparaat, zonder netwerkadres of Alle poorten";
constexpr std::string_view kAndroidMissing = "Android-MIDI-apparaat ontbreekt";
constexpr std::string_view kTransport = "Routeprotocol of poort ongeldig";
constexpr std::string_view kService = "Ongeldige MIDI-sessienaam";
constexpr std::string_view kAddress = "Kies een gevonden MIDI-sessie OF een lokaal IPv4-adres";
constexpr std::string_view kOscAddress = "Geef de OSC-route een lokaal IPv4-adres";
constexpr std::string_view kMismatch = "Route past niet bij MIDI of OSC";

boost::asio::ip::address_v4 address(std::string_view text) {
  return boost::asio::ip::make_address_v4(std::string(text));
}

// The initialisers follow the field order of Route: key, name, transport, host, port, service,
// broadcast, android. Reordering the fields there shifts the values in all four builders.
Route rtp_route() {
  return {"midi:named:1", "Keys",       "rtp_midi", address("192.168.1.10"),
          5004,           std::nullopt, false,      std::nullopt};
}
// The other way to reach an rtp_midi target: by service name, with no host. A route with both is
// refused, and so is one with neither.
Route session_route() {
  return {"midi:named:2", "Studio",    "rtp_midi",
          std::nullopt,   5004,        "Studio Mac._apple-midi._udp.local.",
          true,           std::nullopt};
}
Route osc_route() {
  return {"osc:mixer", "Mixer",      "osc", address("10.0.0.2"),
          9000,        std::nullopt, false, std::nullopt};
}
// The target sits in the last field only. Host and service are empty, port is 0 and broadcast is
// false, because setting any of these four makes validate() refuse the shape.
Route android_route() {
  NativeTarget target;
  target.ble_name = "GP-50 BLE";
  return {"midi:destination:5b0c",
          "Piano",
          "android_midi",
          std::nullopt,
          0,
          std::nullopt,
          false,
          target};
}

// Makes valid routes that differ in key alone, "midi:named:0" up to count - 1. Names, hosts and
// ports repeat, which validate() allows, as the row with 32 routes shows.
std::vector<Route> many_routes(std::size_t count) {
  std::vector<Route> routes;
  for (std::size_t index = 0; index < count; ++index) {
    Route route = rtp_route();
    route.key = "midi:named:" + std::to_string(index);
    routes.push_back(route);
  }
  return routes;
}

// A file that cannot be opened reads as an empty string, not as an error, so a match with
// non-empty text also proves that the file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(IsLocalIpv4, AcceptsThePrivateLinkLocalAndLoopbackRanges) {
  struct Case {
    std::string_view address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.1", true},     {"10.255.255.254", true}, {"127.0.0.1", true},
      {"172.16.0.1", true},   {"172.31.0.1", true},     {"192.168.1.10", true},
      {"169.254.3.4", true},  {"172.15.0.1", false},    {"172.32.0.1", false},
      {"192.169.0.1", false}, {"169.253.0.1", false},   {"8.8.8.8", false},
      {"11.0.0.1", false},    {"10.0.0.0", false},      {"192.168.1.255", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_local_ipv4(address(c.address)), c.local);
  }
}

// Each row starts from the same four valid routes, applies its change and gives the result to
// validate(). Which sentence comes back matters as much as the refusal: an Android route with an
// "osc:" key must get the shape sentence, not kMismatch, so the order of the checks is tested as
// well.
TEST(ValidateRoutes, AppliesEachRuleWithItsSentence) {
  using Change = std::function<void(std::vector<Route>&)>;
  // Changes the last route of the standard list, the Android one, and leaves the other three in
  // place.
  const auto edit = [](std::function<void(Route&)> change) {
    return Change([change](std::vector<Route>& routes) { change(routes.back()); });
  };
  // Replaces the whole list by one route before changing it, so a refusal cannot come from another
  // entry. Both arguments are captured by value, because the change runs later, in the loop, when
  // the temporaries passed in are gone.
  const auto with = [](Route route, std::function<void(Route&)> change) {
    return Change([route, change](std::vector<Route>& routes) {
      routes = {route};
      change(routes.back());
    });
  };
  const auto keep = [](Route&) {};
  struct Case {
    std::string_view name;
    Change change;
    std::string_view sentence;  // Empty: valid.
  };
  // Length rows sit on either side of a limit. "midi:" (5 bytes) plus 235 is a key of 240 and
  // passes; with 236 it is 241 and fails. The service suffix is 24 bytes, so 216 + 24 = 240 passes
  // and 217 + 24 = 241 fails. Names pass at 120 bytes and fail at 121. Port 65535 is refused for
  // rtp_midi, whose data port is the one above the control port, while OSC may use it.
  const Case cases[] = {
      {"empty list", [](std::vector<Route>& routes) { routes.clear(); }, ""},
      {"each kind of route", [](std::vector<Route>&) {}, ""},
      {"32 routes", [](std::vector<Route>& routes) { routes = many_routes(32); }, ""},
      {"33 valid routes", [](std::vector<Route>& routes) { routes = many_routes(33); }, kTooMany},
      {"same key twice", [](std::vector<Route>& routes) { routes.push_back(routes.front()); },
       kKeyOrName},
      {"empty key", edit([](Route& r) { r.key = ""; }), kKeyOrName},
      {"key of 240 bytes", edit([](Route& r) { r.key = "midi:" + std::string(235, 'k'); }), ""},
      {"key of 241 bytes", edit([](Route& r) { r.key = "midi:" + std::string(236, 'k'); }),
       kKeyOrName},
      {"key with a control", edit([](Route& r) { r.key = "midi:\x7f"; }), kKeyOrName},
      {"key with a C1 control", edit([](Route& r) { r.key = "midi:\u0085"; }), kKeyOrName},
      {"name of spaces", edit([](Route& r) { r.name = "  \u3000 "; }), kKeyOrName},
      {"name of 120 bytes", edit([](Route& r) { r.name = std::string(120, 'n'); }), ""},
      {"name of 121 bytes", edit([](Route& r) { r.name = std::string(121, 'n'); }), kKeyOrName},
      {"name with a tab", edit([](Route& r) { r.name = "Key\tboard"; }), kKeyOrName},
      {"android valid", with(android_route(), keep), ""},
      {"android broadcast", with(android_route(), [](Route& r) { r.broadcast = true; }),
       kAndroidShape},
      {"android host", with(android_route(), [](Route& r) { r.host = address("10.0.0.1"); }),
       kAndroidShape},
      {"android port", with(android_route(), [](Route& r) { r.port = 1; }), kAndroidShape},
      {"android service",
       with(android_route(), [](Route& r) { r.service = "a._apple-midi._udp.local."; }),
       kAndroidShape},
      {"android osc key", with(android_route(), [](Route& r) { r.key = "osc:piano"; }),
       kAndroidShape},
      {"android without device", with(android_route(), [](Route& r) { r.android.reset(); }),
       kAndroidMissing},
      {"android bad device", with(android_route(), [](Route& r) { r.android->port = 32; }),
       native_midi::kInvalidTarget},
      {"rtp port 65535", with(rtp_route(), [](Route& r) { r.port = 65535; }), kTransport},
      {"osc port 65535", with(osc_route(), [](Route& r) { r.port = 65535; }), ""},
      {"rtp port 0", with(rtp_route(), [](Route& r) { r.port = 0; }), kTransport},
      {"osc port 0", with(osc_route(), [](Route& r) { r.port = 0; }), kTransport},
      {"unknown transport", with(rtp_route(), [](Route& r) { r.transport = "midi"; }), kTransport},
      {"device on rtp", with(rtp_route(), [](Route& r) { r.android = android_route().android; }),
       kTransport},
      {"osc with service",
       with(osc_route(), [](Route& r) { r.service = "a._apple-midi._udp.local."; }), kService},
      {"other service type",
       with(session_route(), [](Route& r) { r.service = "Studio._osc._udp.local."; }), kService},
      {"service of 241 bytes",
       with(session_route(),
            [](Route& r) { r.service = std::string(217, 's') + "._apple-midi._udp.local."; }),
       kService},
      {"service of 240 bytes",
       with(session_route(),
            [](Route& r) { r.service = std::string(216, 's') + "._apple-midi._udp.local."; }),
       ""},
      {"service with a control",
       with(session_route(), [](Route& r) { r.service = "a\n._apple-midi._udp.local."; }),
       kService},
      {"service and host",
       with(session_route(), [](Route& r) { r.host = address("192.168.1.10"); }), kAddress},
      {"rtp without host or service", with(rtp_route(), [](Route& r) { r.host.reset(); }),
       kAddress},
      {"osc without host", with(osc_route(), [](Route& r) { r.host.reset(); }), kOscAddress},
      {"osc host public", with(osc_route(), [](Route& r) { r.host = address("8.8.8.8"); }),
       kOscAddress},
      {"host .255", with(rtp_route(), [](Route& r) { r.host = address("192.168.1.255"); }),
       kAddress},
      {"host public", with(rtp_route(), [](Route& r) { r.host = address("8.8.8.8"); }), kAddress},
      {"host 172.32", with(rtp_route(), [](Route& r) { r.host = address("172.32.0.1"); }),
       kAddress},
      {"osc with midi key", with(osc_route(), [](Route& r) { r.key = "midi:named:3"; }), kMismatch},
      {"rtp with osc key", with(rtp_route(), [](Route& r) { r.key = "osc:keys"; }), kMismatch},
      {"key of neither family", with(rtp_route(), [](Route& r) { r.key = "keys"; }), kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Route> routes = {rtp_route(), session_route(), osc_route(), android_route()};
    c.change(routes);
    const Result<void> checked = validate(routes);
    if (c.sentence.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // Leaves the test when a bad list is accepted, since error() may only be read from a failed
      // result.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.sentence);
    }
  }
}

// Reads three spellings: an object that leaves out service, broadcast and android, an object with
// explicit nulls, and an array with key, name, transport, host and port in that order. A field
// that is missing and one that is null must both end up equal to the builders' values.
TEST(ReadRoutes, ReadsTheArrayWithItsDefaults) {
  const Result<std::vector<Route>> routes = read_routes(boost::json::parse(R"([
      {"key":"midi:named:1","name":"Keys","transport":"rtp_midi","port":5004,
       "host":"192.168.1.10"},
      {"key":"midi:destination:5b0c","name":"Piano","transport":"android_midi","port":0,
       "host":null,"service":null,"broadcast":false,"android":{"ble_name":"GP-50 BLE"}},
      ["osc:mixer","Mixer","osc","10.0.0.2",9000]
  ])"));
  ASSERT_TRUE(routes.has_value()) << routes.error();
  ASSERT_EQ(routes->size(), 3U);
  EXPECT_EQ((*routes)[0], rtp_route());
  EXPECT_EQ((*routes)[1], android_route());
  EXPECT_EQ((*routes)[2], osc_route());
}

// The good route comes first in each row's list, so returning the routes read before the fault
// would fail here.
TEST(ReadRoutes, RefusesTheWholeListForOneBadRoute) {
  // Left without its closing brace: a row adds its own field and closes the object, and the loop
  // closes it for the good first entry.
  constexpr std::string_view kGood =
      R"({"key":"midi:named:1","name":"Keys","transport":"rtp_midi","port":5004)";
  struct Case {
    std::string_view name;
    std::string route;
  };
  // A port must be an integer from 0 to 65535; 5004.0 is refused although its value is whole,
  // since Boost.JSON parses it as a double. A host must be IPv4 text of four parts without leading
  // zeros. An unknown field is refused, not skipped, both in the route and in its device.
  const Case cases[] = {
      {"unknown key", std::string(kGood) + R"(,"label":"x"})"},
      {"missing port", R"({"key":"midi:named:1","name":"Keys","transport":"rtp_midi"})"},
      {"missing key", R"({"name":"Keys","transport":"rtp_midi","port":5004})"},
      {"port 65536", R"({"key":"k","name":"Keys","transport":"rtp_midi","port":65536})"},
      {"port -1", R"({"key":"k","name":"Keys","transport":"rtp_midi","port":-1})"},
      {"port as float", R"({"key":"k","name":"Keys","transport":"rtp_midi","port":5004.0})"},
      {"name as number", R"({"key":"k","name":7,"transport":"rtp_midi","port":5004})"},
      {"host with leading zero", std::string(kGood) + R"(,"host":"192.168.1.010"})"},
      {"host of three parts", std::string(kGood) + R"(,"host":"192.168.1"})"},
      {"host as number", std::string(kGood) + R"(,"host":3232235786})"},
      {"host IPv6", std::string(kGood) + R"(,"host":"::1"})"},
      {"broadcast as text", std::string(kGood) + R"(,"broadcast":"yes"})"},
      {"device with unknown key", std::string(kGood) + R"(,"android":{"name":"x"}})"},
      {"device port 256", std::string(kGood) + R"(,"android":{"usb_id":"1","port":256}})"},
      {"route as text", R"("midi:named:1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = "[" + std::string(kGood) + "}," + c.route + "]";
    const Result<std::vector<Route>> routes = read_routes(boost::json::parse(list));
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error(), kRoutesInvalid);
  }
  EXPECT_EQ(read_routes(boost::json::parse(R"({"routes":[]})")).error(), kRoutesInvalid);
}

TEST(RoutesFile, WritesCompactJsonInFieldOrder) {
  const TempFolder folder("routes");
  // The data folder does not exist yet, so save_routes() has to create it.
  const fs::path file = folder.path() / "data" / "output.json";
  NativeTarget target;
  target.ble_address = "AA:bb:01:23:45:67";
  target.usb_name = "Piano \"USB\"";
  target.port = 2;
  Route android = android_route();
  android.android = target;
  const std::vector<Route> routes = {rtp_route(), session_route(), osc_route(), android};

  const Result<void> saved = save_routes(file, routes);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // An absent host or service is written as null, but an absent device leaves the "android" field
  // out altogether. Inside a device the unset fields are null again. Host stands before port here,
  // while the reader also takes them the other way round.
  EXPECT_EQ(
      read_text(file),
      R"([{"key":"midi:named:1","name":"Keys","transport":"rtp_midi","host":"192.168.1.10",)"
      R"("port":5004,"service":null,"broadcast":false},)"
      R"({"key":"midi:named:2","name":"Studio","transport":"rtp_midi","host":null,"port":5004,)"
      R"("service":"Studio Mac._apple-midi._udp.local.","broadcast":true},)"
      R"({"key":"osc:mixer","name":"Mixer","transport":"osc","host":"10.0.0.2","port":9000,)"
      R"("service":null,"broadcast":false},)"
      R"({"key":"midi:destination:5b0c","name":"Piano","transport":"android_midi","host":null,)"
      R"("port":0,"service":null,"broadcast":false,"android":{"ble_name":null,)"
      R"("ble_address":"AA:bb:01:23:45:67","usb_name":"Piano \"USB\"","usb_id":null,"port":2}}])");

  const Result<std::vector<Route>> loaded = load_routes(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, routes);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U);  // No temporary file is left behind.
}

// The temporary file has a fixed name, "output.tmp": whatever an earlier run left there, a
// link included, is replaced, and nothing is written through it.
TEST(RoutesFile, SavesThroughAFreshOutputTmpWhateverLiesThere) {
  const TempFolder folder("routes");
  const fs::path file = folder.path() / "output.json";
  const fs::path elsewhere = folder.path() / "elsewhere.txt";
  { std::ofstream(elsewhere) << "keep"; }
  // A save that simply opened this name for writing would follow the link and replace "keep" with
  // the list.
  fs::create_symlink(elsewhere, folder.path() / "output.tmp");

  const Result<void> saved = save_routes(file, {});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_text(file), "[]");
  EXPECT_EQ(read_text(elsewhere), "keep");
  // symlink_status looks at the link itself; plain exists() would follow it and miss a link whose
  // target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / "output.tmp")));
}

TEST(RoutesFile, NoFileOrAnEmptyArrayIsNoRoutes) {
  const TempFolder folder("routes");
  const fs::path file = folder.path() / "output.json";
  const Result<std::vector<Route>> absent = load_routes(file);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_TRUE(absent->empty());
  EXPECT_FALSE(fs::exists(file));

  write_text(file, "[]");
  const Result<std::vector<Route>> empty = load_routes(file);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(RoutesFile, LoadsAFileOfExactlyTheLimit) {
  const TempFolder folder("routes");
  const fs::path file = folder.path() / "output.json";
  ASSERT_TRUE(save_routes(file, many_routes(3)).has_value());
  std::string text = read_text(file);
  // JSON allows spaces after the value, so the padding changes the size and not the meaning. Three
  // routes must take fewer bytes than the limit, or resize() would cut the text instead.
  text.resize(kMaxRoutesFileBytes, ' ');
  write_text(file, text);
  const Result<std::vector<Route>> loaded = load_routes(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->size(), 3U);
}

// Whatever keeps the list from being read, the file stays exactly as it was, so nothing that
// was never read is later overwritten.
TEST(RoutesFile, KeepsADamagedOrUnreadableFileUntouched) {
  const std::string valid_route =
      R"({"key":"midi:named:1","name":"Keys","transport":"rtp_midi","host":"10.0.0.1","port":1})";
  struct Case {
    std::string_view name;
    std::string contents;
  };
  std::string oversized = "[" + valid_route + "]";
  // This list would load at a smaller size, so only the extra byte can refuse it.
  oversized.resize(kMaxRoutesFileBytes + 1, ' ');
  // Whether size, syntax, shape or a validation rule fails, load_routes() gives the same
  // kRoutesDamaged. For the list with valid_route twice, validate() has a sentence of its own,
  // which does not come through here.
  const Case cases[] = {
      {"one byte over the limit", oversized},
      {"not JSON", "[{\"key\":"},
      {"a key given twice", R"([{"key":"a","key":"b","name":"Keys","transport":"osc","port":1}])"},
      {"a route without port",
       R"([{"key":"midi:named:1","name":"Keys","transport":"rtp_midi","host":"10.0.0.1"}])"},
      {"a list that fails validation", "[" + valid_route + "," + valid_route + "]"},
      {"an object", R"({"routes":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder("routes");
    const fs::path file = folder.path() / "output.json";
    write_text(file, c.contents);
    const Result<std::vector<Route>> loaded = load_routes(file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), kRoutesDamaged);
    EXPECT_EQ(read_text(file), c.contents);
  }
}

// Taking one of these for absent would return an empty list as a success, and the caller could not
// tell that something lies there.
TEST(RoutesFile, AFileWhoseMetadataCannotBeReadIsDamagedNotAbsent) {
  const TempFolder folder("routes");
  // A file where a folder of the path should be, a link that leads to itself, a folder in
  // the place of the file: each is an error other than "not found".
  write_text(folder.path() / "plain", "[]");
  // The target is relative to the folder of the link, so the link names itself.
  fs::create_symlink("loop.json", folder.path() / "loop.json");
  fs::create_directory(folder.path() / "folder.json");
  write_text(folder.path() / "folder.json" / "keep", "x");
  const fs::path paths[] = {folder.path() / "plain" / "output.json", folder.path() / "loop.json",
                            folder.path() / "folder.json"};
  for (const fs::path& file : paths) {
    SCOPED_TRACE(file.string());
    const Result<std::vector<Route>> loaded = load_routes(file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), kRoutesDamaged);
  }
  EXPECT_TRUE(fs::is_symlink(folder.path() / "loop.json"));
  EXPECT_EQ(read_text(folder.path() / "plain"), "[]");
  EXPECT_EQ(read_text(folder.path() / "folder.json" / "keep"), "x");
}

// The refused saves stop at different points: at the rules, at a path without a folder, at
// creating the folder and at the final rename. Unlike load_routes(), save_routes() passes on the
// sentence of validate().
TEST(RoutesFile, RefusesToSaveWithItsSentenceAndKeepsTheOldFile) {
  const TempFolder folder("routes");
  const fs::path file = folder.path() / "output.json";
  ASSERT_TRUE(save_routes(file, many_routes(1)).has_value());
  const std::string before = read_text(file);

  EXPECT_EQ(save_routes(file, many_routes(33)).error(), kTooMany);
  // A bare file name has an empty parent path, so there is no folder to save in.
  EXPECT_EQ(save_routes("output.json", many_routes(1)).error(), "Opslagmap ontbreekt");
  write_text(folder.path() / "plain", "x");
  EXPECT_EQ(save_routes(folder.path() / "plain" / "sub" / "output.json", many_routes(1)).error(),
            "Routes niet opgeslagen");
  // The rename cannot replace a folder that is not empty.
  const fs::path blocked = folder.path() / "blocked.json";
  fs::create_directory(blocked);
  write_text(blocked / "keep", "x");
  EXPECT_EQ(save_routes(blocked, many_routes(1)).error(), "Routes niet opgeslagen");
  EXPECT_EQ(read_text(blocked / "keep"), "x");
  EXPECT_EQ(read_text(file), before);
}

// The result is a pointer into the given list, so the list must stay alive and unchanged while it
// is used.
TEST(FindRoute, FindsTheFirstOrNamesTheMissingKeyAsWritten) {
  std::vector<Route> routes = many_routes(2);
  // validate() would refuse two routes with one key; find_route() does not depend on that and
  // takes the first.
  routes[1].key = routes[0].key;
  routes[1].name = "Second";
  const Result<const Route*> found = find_route(routes, "midi:named:0");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, &routes[0]);
  // The key holds %s and {}, which would be altered if the message were treated as a format
  // string.
  EXPECT_EQ(find_route(routes, "osc:%s{}").error(), "Uitvoerroute ontbreekt: osc:%s{}");
}

}  // namespace
}  // namespace morvel_output
