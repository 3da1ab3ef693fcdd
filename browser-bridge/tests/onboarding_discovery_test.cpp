/*
 * Checks which onboarding requests may be shown and how an expiry is read, then tries discovery
 * over real mDNS between two network namespaces. The first two tests are tables that need no
 * network or clock. The third is one long sequence whose steps depend on each other: hear a
 * foreign request, see it vanish, advertise and withdraw an own one, then overfill the list. It is
 * skipped unless its environment is set, and it polls because announcements arrive some time after
 * the call that causes them.
 */
#include "browser-bridge/src/onboarding_discovery.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "browser-bridge/src/onboarding.h"
#include "test_support/eventually.h"

namespace morvel_browser_bridge::onboarding_discovery {
namespace {

namespace bj = boost::json;
using morvel_test_support::eventually;

// 64 hex digits, the first sixteen with capitals, so the accepted cases also show that both letter
// cases pass.
const std::string kRequest = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
// Milliseconds, as the case named ten minutes ahead adds 600'000. Passing the time in keeps the
// boundary cases exact.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// An expiry must lie after now and at most 601'000 ms ahead, which is ten minutes and one second.
// The name limit counts characters, not bytes: the 40-character name takes 41 bytes because of its
// É and still passes.
TEST(OnboardingDiscoveryValid, TakesOnlyARequestThatMayBeShown) {
  struct Case {
    std::string_view name;
    std::string request, device, proof;
    std::uint64_t expires;
    bool valid;
  };
  const std::string forty = "Élise's tweede MORVEL-toestel op podium!";  // 40 characters.
  // Every refused row departs from an acceptable request in a single field, so a failure points at
  // one rule.
  const Case cases[] = {
      {"ten minutes ahead", kRequest, "Nieuw MORVEL-toestel", "0a1B2c3D", kNow + 600'000, true},
      {"the furthest ahead", kRequest, "Nieuw", "0a1b2c3d", kNow + 601'000, true},
      {"too far ahead", kRequest, "Nieuw", "0a1b2c3d", kNow + 601'001, false},
      {"expires now", kRequest, "Nieuw", "0a1b2c3d", kNow, false},
      {"expired", kRequest, "Nieuw", "0a1b2c3d", kNow - 1, false},
      {"40 characters with accents", kRequest, forty, "0a1b2c3d", kNow + 1, true},
      {"41 characters", kRequest, forty + "x", "0a1b2c3d", kNow + 1, false},
      {"empty name", kRequest, "", "0a1b2c3d", kNow + 1, false},
      {"tab in the name", kRequest, "Nieuw\ttoestel", "0a1b2c3d", kNow + 1, false},
      {"U+0085 in the name", kRequest, "Nieuw\u0085", "0a1b2c3d", kNow + 1, false},
      {"DEL in the name", kRequest, "Nieuw\x7f", "0a1b2c3d", kNow + 1, false},
      {"broken UTF-8", kRequest, "Nieuw\xff", "0a1b2c3d", kNow + 1, false},
      {"63 digits", kRequest.substr(1), "Nieuw", "0a1b2c3d", kNow + 1, false},
      {"65 digits", kRequest + "0", "Nieuw", "0a1b2c3d", kNow + 1, false},
      {"a g in the request", "g" + kRequest.substr(1), "Nieuw", "0a1b2c3d", kNow + 1, false},
      {"7 digits", kRequest, "Nieuw", "0a1b2c3", kNow + 1, false},
      {"9 digits", kRequest, "Nieuw", "0a1b2c3d4", kNow + 1, false},
      {"a g in the code", kRequest, "Nieuw", "0a1b2c3g", kNow + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.request, c.device, c.proof, c.expires, kNow), c.valid);
  }
}

// Unreadable text gives 0, which the validity check then treats as long expired. One leading plus
// is allowed, and a number one above the 64-bit maximum gives 0 instead of wrapping round.
TEST(OnboardingDiscoveryValid, ReadsAnExpiryAsPlainDigits) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"1800000000000", 1'800'000'000'000},
      {"+42", 42},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", 0},
      {"-42", 0},
      {"4a2", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {" 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expiry_of(c.text), c.value);
  }
}

// Tells an unset variable (nullopt) from one set to empty text, and copies the value out of the
// environment.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// What avahi-browse sees of the onboarding requests from the publishing namespace.
std::string browse_from_peer() {
  // Needs both peer settings present. The namespace alone is not enough: avahi-browse asks its
  // daemon over D-Bus, so the bus address is what selects the peer's daemon. Error output is
  // merged in so that it shows up in the failure message.
  const std::string command = "ip netns exec '" + *setting("MORVEL_MDNS_PEER_NETNS") +
                              "' env DBUS_SYSTEM_BUS_ADDRESS='" + *setting("MORVEL_MDNS_PEER_BUS") +
                              "' avahi-browse -rpt " + std::string(kServiceType) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  std::string out;
  char buffer[4096];
  // A line longer than the buffer arrives in several reads and is joined again by the appending.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  ::pclose(pipe);
  return out;
}

// Eight hex digits plus 56 times 'e' make the 64 digits a request needs: 10 becomes 0000000a
// followed by the e's. The zero padding makes text order equal number order.
std::string code(int number) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", number);
  return std::string(digits) + std::string(56, 'e');
}

// Runs in the second namespace of output/tests/avahi_netns.sh, whose publisher in the first
// announces one request.
TEST(AvahiOnboardingNamespace, ListsHeardRequestsAndAdvertisesItsOwn) {
  // This setting is both the switch for the test and the path of the file written further down.
  const std::optional<std::string> found_mark = setting("MORVEL_MDNS_TEST_FOUND_MARK");
  if (!found_mark.has_value()) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  morvel_base::Result<std::unique_ptr<Discovery>> nearby = Discovery::create();
  ASSERT_TRUE(nearby.has_value()) << nearby.error();
  // A new Discovery starts with an empty list and fills it in the background, hence the polling
  // below.
  EXPECT_TRUE((*nearby)->list().empty());

  // The publisher's request, heard across the namespaces; gone once the publisher stops.
  ASSERT_TRUE(eventually([&] { return (*nearby)->list().size() == 1; }));
  const bj::object heard = (*nearby)->list().at(0).as_object();
  EXPECT_EQ(heard.at("request").as_string(),
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(heard.at("name").as_string(), "Bandlid-Kees");
  EXPECT_EQ(heard.at("verification").as_string(), "0a1b2c3d");
  // The mark belongs between the two waits: the first needs the publisher's request present, the
  // second needs it gone.
  std::ofstream(*found_mark) << "found";
  EXPECT_TRUE(eventually([&] { return (*nearby)->list().empty(); }));

  // This device's own request, as the other namespace sees it.
  const std::uint64_t expires = onboarding::now() + 300'000;
  // 300'000 + 400'000 puts this expiry about 700'000 ms ahead, past the 601'000 limit, so the
  // request is refused. The next call uses the plain five minutes.
  EXPECT_EQ((*nearby)->advertise(kRequest, "Nieuw", "0a1b2c3d", expires + 400'000).error(),
            "Ongeldig toestelverzoek");
  ASSERT_TRUE(
      (*nearby)->advertise(kRequest, "Nieuw MORVEL-toestel", "0a1b2c3d", expires).has_value());
  // Declared outside the lambda so that the checks after the wait, and the failure messages, see
  // the last browse output.
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = browse_from_peer();
        // In avahi-browse's parsable output a line starting with "=" is a resolved service. Lines
        // for merely found services carry no TXT data, so the request could not be read from them.
        return seen.find("=;") != std::string::npos &&
               seen.find("\"request=" + kRequest + "\"") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << seen;
  // The label takes the first twelve digits as given, capitals included: toestel-0123456789AB.
  EXPECT_NE(seen.find("toestel-" + kRequest.substr(0, 12)), std::string::npos) << seen;
  // Fields are separated by semicolons, so ".local" directly behind the label can only come from
  // the host name field.
  EXPECT_NE(seen.find("toestel-" + kRequest.substr(0, 12) + ".local"), std::string::npos);
  EXPECT_NE(seen.find(";5353;"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"expires=" + std::to_string(expires) + "\""), std::string::npos);
  // The own request also turns up in the device's own list, as its single entry.
  EXPECT_TRUE(eventually([&] { return (*nearby)->list().size() == 1; }));

  (*nearby)->withdraw();
  EXPECT_TRUE(eventually(
      [&] {
        seen = browse_from_peer();
        return seen.find("toestel-" + kRequest.substr(0, 12)) == std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << seen;
  EXPECT_TRUE(eventually([&] { return (*nearby)->list().empty(); }));

  // 33 devices advertise; the table holds 32.
  std::vector<std::unique_ptr<Discovery>> devices;
  // Reuses the expiry computed above, so everything up to here has to fit within its five minutes.
  for (int i = 0; i < 33; ++i) {
    morvel_base::Result<std::unique_ptr<Discovery>> device = Discovery::create();
    ASSERT_TRUE(device.has_value()) << device.error();
    ASSERT_TRUE((*device)
                    ->advertise(code(i), "Toestel " + std::to_string(i), "0a1b2c3d", expires)
                    .has_value());
    devices.push_back(std::move(*device));
  }
  ASSERT_TRUE(eventually([&] { return (*nearby)->list().size() == 32; }));
  // Reaching 32 proves no limit yet, since a growing list would pass through 32 on its way to 33.
  // The pause gives the last one time to show.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // Every announcement has been heard.
  const bj::array listed = (*nearby)->list();
  EXPECT_EQ(listed.size(), 32u);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    // Strictly less, so the list is sorted by request and holds no request twice. Which of the 33
    // is left out is not checked.
    EXPECT_LT(std::string_view(listed[i - 1].at("request").as_string()),
              std::string_view(listed[i].at("request").as_string()));
  }
}

}  // namespace
}  // namespace morvel_browser_bridge::onboarding_discovery
