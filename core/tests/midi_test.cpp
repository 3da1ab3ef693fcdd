/*
 * Checks how MIDI messages become wire bytes, how devices, destinations and presets are validated,
 * and how these records travel to and from JSON. Reading and checking are separate stages:
 * from_json settles the shape and the number types, while a channel 17 or a program 128 passes
 * through it and is refused later by bytes() or validate(). A preset hands its steps' messages to
 * the message check, so a bad step reports the message's own sentence. The tables start from small
 * builders of valid records, and a row changes its own fresh copy, so rows do not depend on their
 * order.
 */
#include "core/src/midi.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::midi {
namespace {

namespace bj = boost::json;
using Bytes = std::vector<std::uint8_t>;
using testing_support::error_of;
using testing_support::parsed;
using testing_support::repeated;

// Both ids are in the plain hyphenated lower-case form, and the tests derive the braced, URN and
// capital forms from them. The two must differ: a preset built with kId that names kId as its
// partner is refused, so partner rows use kOtherId.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kOtherId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds the message without checking the bytes, so a test can hold a broken stream and see the
// refusal come from bytes() or from a preset's validate().
Message raw(Bytes bytes) { return Message{Raw{std::move(bytes)}}; }

// Messages -------------------------------------------------------------------------------

TEST(MessageBytes, EncodesEachKindWithItsOwnStatusBytes) {
  struct Case {
    std::string_view name;
    Message message;
    Bytes bytes;
  };
  // Channels are 1-based in the record and 0-based in the low half of the status byte: channel 16
  // gives 0xBF and 0xCF, channel 3 gives 0xB2 and 0xC2. The bank goes out as controller 0x00 for
  // the MSB and 0x20 for the LSB, both ahead of the program change, because a receiver applies the
  // selected bank when the program arrives. An absent half sends nothing, which differs from a
  // half of 0: that one still sends its three bytes.
  const Case cases[] = {
      {"program alone", Message{Program{1, std::nullopt, std::nullopt, 0}}, {0xC0, 0x00}},
      {"program with both banks",
       Message{Program{16, 0, 1, 127}},
       {0xBF, 0x00, 0x00, 0xBF, 0x20, 0x01, 0xCF, 0x7F}},
      {"program with only LSB",
       Message{Program{3, std::nullopt, 5, 10}},
       {0xB2, 0x20, 0x05, 0xC2, 0x0A}},
      {"program with only MSB",
       Message{Program{1, 2, std::nullopt, 3}},
       {0xB0, 0x00, 0x02, 0xC0, 0x03}},
      {"bank MSB", Message{Bank{2, 1, std::nullopt}}, {0xB1, 0x00, 0x01}},
      {"bank both", Message{Bank{1, 0, 127}}, {0xB0, 0x00, 0x00, 0xB0, 0x20, 0x7F}},
      {"control", Message{Control{10, 7, 100}}, {0xB9, 0x07, 0x64}},
      {"raw unchanged", raw({0x90, 0x3C, 0x64, 0x3C, 0x00}), {0x90, 0x3C, 0x64, 0x3C, 0x00}},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so a failure's line number does not tell which row
    // broke; the trace adds the row's name to the message.
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Bytes> bytes = c.message.bytes();
    // ASSERT leaves the whole test, not just this row, so the dereference below is not reached on
    // an error, and the rows after a failing one do not run.
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, c.bytes);
  }
}

// Fixes the order of the checks as well as the ranges. Channel 17 with program 200 reports the
// channel, and a bank on channel 0 without values reports the channel instead of the empty bank.
// MIDI data bytes carry seven bits, so 127 is the highest value and 128 the first one refused.
TEST(MessageBytes, RefusesOutOfRangeValuesChannelFirst) {
  struct Case {
    std::string_view name;
    Message message;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"program channel 0", Message{Program{0, std::nullopt, std::nullopt, 0}}, kBadChannel},
      {"program channel 17 and program 200", Message{Program{17, 200, 200, 200}}, kBadChannel},
      {"program 128", Message{Program{1, std::nullopt, std::nullopt, 128}}, kBadValue},
      {"bank MSB 128", Message{Program{1, 128, std::nullopt, 0}}, kBadValue},
      {"bank LSB 255", Message{Program{1, 0, 255, 0}}, kBadValue},
      {"bank without values", Message{Bank{1, std::nullopt, std::nullopt}}, kEmptyBank},
      {"bank channel 0 without values", Message{Bank{0, std::nullopt, std::nullopt}}, kBadChannel},
      {"bank LSB 128", Message{Bank{1, std::nullopt, 128}}, kBadValue},
      {"control channel 17", Message{Control{17, 0, 0}}, kBadChannel},
      {"controller 128", Message{Control{1, 128, 0}}, kBadValue},
      {"control value 128", Message{Control{1, 0, 128}}, kBadValue},
      {"raw empty", raw({}), kBadRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Bytes> bytes = c.message.bytes();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), c.sentence);
  }
}

// A channel status stays in force for the data that follows it, so 90 3C 64 3C 00 is two complete
// note messages and C0 05 06 is two program changes, since a program change takes one data byte.
// Real-time bytes may stand between a status and its data, or inside SysEx, without disturbing
// either.
TEST(RawMidi, AcceptsCompleteStreamsAndReturnsThemUnchanged) {
  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  // The last row is built with parentheses to get kMaxRawBytes copies of 0xF8; it sits exactly on
  // the length limit, which is therefore inclusive.
  const Case cases[] = {
      {"running status", {0x90, 0x3C, 0x64, 0x3C, 0x00}},
      {"two program changes", {0xC0, 0x05, 0x06}},
      {"real-time between data bytes", {0x90, 0x3C, 0xF8, 0x64}},
      {"real-time after status", {0x90, 0xFE, 0x3C, 0x64}},
      {"empty SysEx", {0xF0, 0xF7}},
      {"identity request", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
      {"real-time inside SysEx", {0xF0, 0x01, 0xF8, 0x02, 0xF7}},
      {"SysEx then channel message", {0xF0, 0x01, 0xF7, 0xB0, 0x07, 0x64}},
      {"tune request", {0xF6}},
      {"active sensing", {0xFE}},
      {"every real-time byte", {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}},
      {"song position", {0xF2, 0x10, 0x20}},
      {"song select", {0xF3, 0x05}},
      {"time code quarter frame", {0xF1, 0x20}},
      {"channel pressure", {0xD0, 0x40}},
      {"pitch bend", {0xE3, 0x00, 0x40}},
      {"4096 clock bytes", Bytes(kMaxRawBytes, 0xF8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate and the encoder are asked about the same stream, here and in the refusing
    // test, so that the two cannot drift apart.
    EXPECT_TRUE(valid_raw(c.bytes));
    const morvel_base::Result<Bytes> bytes = raw(c.bytes).bytes();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, c.bytes);
  }
}

// A stream must end on a message boundary: B0 07 still owes a value, and in 90 3C 80 00 00 a new
// status arrives while the note owes its second data byte. SysEx and system common messages end
// the running status, so the final 3C 64 after F0 7E F7 or after F6 is data without a status,
// although it would complete a note directly after 90 3C 64.
TEST(RawMidi, RefusesIncompleteOrInvalidStreams) {
  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  // The 4097 bytes are valid real-time bytes one by one, so that row can fail on nothing but the
  // length.
  const Case cases[] = {
      {"empty", {}},
      {"4097 clock bytes", Bytes(kMaxRawBytes + 1, 0xF8)},
      {"data without status", {0x3C, 0x00}},
      {"incomplete control change", {0xB0, 0x07}},
      {"ends after status and real-time", {0x90, 0xF8}},
      {"status among data bytes", {0x90, 0x3C, 0x80, 0x00, 0x00}},
      {"unterminated SysEx", {0xF0, 0x7E}},
      {"SysEx start alone", {0xF0}},
      {"status inside SysEx", {0xF0, 0x01, 0x90, 0xF7}},
      {"no running status after SysEx", {0xF0, 0x7E, 0xF7, 0x3C}},
      {"SysEx ends the running status", {0x90, 0x3C, 0x64, 0xF0, 0x7E, 0xF7, 0x3C, 0x64}},
      {"no running status after system common", {0x90, 0x3C, 0x64, 0xF6, 0x3C, 0x64}},
      {"tune request with data", {0xF6, 0x01}},
      {"quarter frame with two data bytes", {0xF1, 0x20, 0x30}},
      {"song position with one data byte", {0xF2, 0x10}},
      {"undefined F4", {0xF4}},
      {"undefined F5", {0xF5}},
      {"stray SysEx end", {0xF7}},
      {"undefined F9", {0xF9}},
      {"undefined FD", {0xFD}},
      {"F9 inside SysEx", {0xF0, 0xF9, 0xF7}},
      {"FD between data bytes", {0x90, 0x3C, 0xFD, 0x64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(valid_raw(c.bytes));
    const morvel_base::Result<Bytes> bytes = raw(c.bytes).bytes();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), kBadRaw);
  }
}

// The object form takes its keys in any order and treats a missing bank half like null. The array
// form goes by position, so an absent half needs an explicit null to keep the later values in
// place: in ["program",16,0,null,127] the null is the LSB.
TEST(MessageJson, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view json;
    Message message;
  };
  // Ranges are left to bytes(): program 128 on channel 17 and a raw message with no bytes are read
  // here, though encoding refuses both. Such a record can be loaded and then reported with its own
  // sentence.
  const Case cases[] = {
      {R"({"kind":"program","channel":1,"bank_msb":null,"program":0})",
       Message{Program{1, std::nullopt, std::nullopt, 0}}},
      {R"({"program":128,"bank_lsb":255,"channel":17,"kind":"program"})",
       Message{Program{17, std::nullopt, 255, 128}}},
      {R"(["program",16,0,null,127])", Message{Program{16, 0, std::nullopt, 127}}},
      {R"({"kind":"bank","channel":2,"bank_msb":1})", Message{Bank{2, 1, std::nullopt}}},
      {R"(["bank",2,null,3])", Message{Bank{2, std::nullopt, 3}}},
      {R"({"value":100,"kind":"control","channel":10,"controller":7})",
       Message{Control{10, 7, 100}}},
      {R"(["control",1,2,3])", Message{Control{1, 2, 3}}},
      {R"({"kind":"raw","bytes":[240,247]})", raw({0xF0, 0xF7})},
      {R"(["raw",[]])", raw({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const morvel_base::Result<Message> message = Message::from_json(parsed(c.json));
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(*message, c.message);
  }
}

TEST(MessageJson, RefusesMalformedMessages) {
  // Numbers must be JSON integers that fit one byte: 256 and -1 fall outside, and 5.0 is refused
  // because Boost.JSON parses it as a double, even though its value is whole. Null stands in for a
  // bank half but not for a required field such as the control value. Arrays need their exact
  // length: a program has five places with its kind, so four are too few, and a control has four,
  // so five are too many.
  const std::string_view cases[] = {
      "null",
      "true",
      "5",
      R"("program")",
      "{}",
      "[]",
      R"({"kind":"note","channel":1})",
      R"({"kind":"Program","channel":1,"program":0})",
      R"({"kind":5,"channel":1})",
      R"({"kind":"bank","channel":1,"program":3})",
      R"({"kind":"program","channel":1,"program":256})",
      R"({"kind":"program","channel":1,"program":-1})",
      R"({"kind":"program","channel":1,"program":5.5})",
      R"({"kind":"program","channel":1,"program":5.0})",
      R"({"kind":"program","channel":"1","program":5})",
      R"({"kind":"program","program":5})",
      R"({"kind":"program","channel":1,"bank_msb":true,"program":5})",
      R"({"kind":"control","channel":1,"controller":7})",
      R"({"kind":"control","channel":1,"controller":7,"value":null})",
      R"({"kind":"raw"})",
      R"({"kind":"raw","bytes":[256]})",
      R"({"kind":"raw","bytes":[1.5]})",
      R"({"kind":"raw","bytes":"F0F7"})",
      R"(["program",1,null,null])",
      R"(["control",1,2,3,4])",
      R"([1,2,3])",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    // Only the refusal is checked, not its text, so the wording of the reading errors can change
    // without breaking this test.
    EXPECT_FALSE(Message::from_json(parsed(json)).has_value());
  }
}

TEST(MessageJson, WritesEveryFieldAndReadsItBack) {
  struct Case {
    Message message;
    std::string_view text;
  };
  // The comparison is on exact text, so it also fixes the key order, the explicit null for an
  // absent bank half and the decimal form of raw bytes: 0x90, 0x3C, 0x64 become 144, 60, 100.
  const Case cases[] = {
      {Message{Program{1, std::nullopt, std::nullopt, 0}},
       R"({"kind":"program","channel":1,"bank_msb":null,"bank_lsb":null,"program":0})"},
      {Message{Bank{2, 1, std::nullopt}},
       R"({"kind":"bank","channel":2,"bank_msb":1,"bank_lsb":null})"},
      {Message{Control{10, 7, 100}},
       R"({"kind":"control","channel":10,"controller":7,"value":100})"},
      {raw({0x90, 0x3C, 0x64}), R"({"kind":"raw","bytes":[144,60,100]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const bj::value json = c.message.to_json();
    EXPECT_EQ(morvel_base::json::record_text(json), c.text);
    const morvel_base::Result<Message> back = Message::from_json(json);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.message);
  }
}

// Devices and destinations ------------------------------------------------------------------

Device valid_device() {
  Device device;
  device.id = std::string(kId);
  device.name = "Keys";
  device.channel = 1;
  device.numbering = "0..127";
  return device;
}

// The aggregate order is id, name, transport, the same order as the places of the JSON array form.
Destination valid_destination() { return Destination{std::string(kOtherId), "Rack", "rtp_midi"}; }

TEST(DeviceValidate, AcceptsEachFieldAtItsEdges) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing; kId and kOtherId are
    // reachable without capture since they are namespace constants.
    void (*change)(Device&);
  };
  // The name limit counts characters and not bytes: 80 times é takes 160 bytes in UTF-8 and still
  // passes. A name of blanks is accepted for a device, whereas a destination or a preset refuses
  // it. The id may be written in braces or as a URN, and an empty port is allowed.
  const Case cases[] = {
      {"minimal, empty port", [](Device&) {}},
      {"blank name", [](Device& d) { d.name = "   "; }},
      {"80-character name", [](Device& d) { d.name = repeated("é", 80); }},
      {"channel 16", [](Device& d) { d.channel = 16; }},
      {"numbering 1..128", [](Device& d) { d.numbering = "1..128"; }},
      {"numbering legacy:1", [](Device& d) { d.numbering = "legacy:1"; }},
      {"numbering legacy:2", [](Device& d) { d.numbering = "legacy:2"; }},
      {"160-character port", [](Device& d) { d.port = repeated("p", 160); }},
      {"braced id", [](Device& d) { d.id = "{" + std::string(kId) + "}"; }},
      {"URN id", [](Device& d) { d.id = "urn:uuid:" + std::string(kId); }},
      {"destination android",
       [](Device& d) {
         // The optional must be filled before its transport is changed, since reaching into an
         // empty optional is undefined; the refusing rows below keep the same order.
         d.destination = valid_destination();
         d.destination->transport = "android_midi";
       }},
      {"disabled with origin",
       [](Device& d) {
         d.enabled = false;
         d.source_id = "bh:42";
         d.source_fields = {{"active", "0"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a change such as the long name cannot carry over and decide the
    // next result.
    Device device = valid_device();
    c.change(device);
    // error_of gives an empty text for success, which lets accepting and refusing tests compare in
    // the same way.
    EXPECT_EQ(error_of(device.validate()), "");
  }
}

TEST(DeviceValidate, RefusesWithItsSentence) {
  struct Case {
    std::string_view name;
    void (*change)(Device&);
    std::string_view sentence;
  };
  // Lists are matched exactly: 1..127 and LEGACY:1 fail although 1..128 and legacy:1 pass. Control
  // characters are refused beyond the ASCII ones too, as the row with U+0085 shows.
  const Case cases[] = {
      {"channel 0", [](Device& d) { d.channel = 0; }, kInvalidDevice},
      {"channel 17", [](Device& d) { d.channel = 17; }, kInvalidDevice},
      {"numbering 1..127", [](Device& d) { d.numbering = "1..127"; }, kInvalidDevice},
      {"numbering in other case", [](Device& d) { d.numbering = "LEGACY:1"; }, kInvalidDevice},
      {"161-character port", [](Device& d) { d.port = repeated("p", 161); }, kInvalidDevice},
      {"port with tab", [](Device& d) { d.port = "IAC\t1"; }, kInvalidDevice},
      {"id not a UUID", [](Device& d) { d.id = "abc"; }, kInvalidDevice},
      {"empty name", [](Device& d) { d.name = ""; }, kInvalidDevice},
      {"81-character name", [](Device& d) { d.name = repeated("n", 81); }, kInvalidDevice},
      {"name with U+0085", [](Device& d) { d.name = "Keys\u0085"; }, kInvalidDevice},
      {"bad source id", [](Device& d) { d.source_id = "a b"; }, kInvalidDevice},
      {"bad source key",
       [](Device& d) {
         d.source_fields = {{"", "x"}};
       },
       kInvalidDevice},
      {"destination transport osc, bad id too",
       [](Device& d) {
         // Two faults at once show the order: the destination is checked before the device's own
         // id, so its sentence wins. With the id as the sole fault the result is kInvalidDevice.
         d.id = "abc";
         d.destination = valid_destination();
         d.destination->transport = "osc";
       },
       kInvalidDestination},
      {"destination blank name",
       [](Device& d) {
         d.destination = valid_destination();
         d.destination->name = "   ";
       },
       kInvalidDestination},
      {"destination 81-character name",
       [](Device& d) {
         d.destination = valid_destination();
         d.destination->name = repeated("n", 81);
       },
       kInvalidDestination},
      {"destination id not a UUID",
       [](Device& d) {
         d.destination = valid_destination();
         d.destination->id = "rack-1";
       },
       kInvalidDestination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device = valid_device();
    c.change(device);
    EXPECT_EQ(error_of(device.validate()), c.sentence);
  }
}

// Reading and writing are not symmetrical in which keys appear. The four members after the port
// may be missing from an object, but on writing only destination and enabled are left out when
// unset; source_id is written as null and source_fields as an empty object.
TEST(DeviceJson, ReadsBothFormsAndWritesOptionalMembersOnlyWhenSet) {
  const std::string id(kId);
  const std::string minimal =
      R"({"id":")" + id + R"(","name":"Keys","channel":1,"numbering":"0..127","port":""})";
  const morvel_base::Result<Device> read = Device::from_json(parsed(minimal));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, valid_device());
  EXPECT_EQ(morvel_base::json::record_text(read->to_json()),
            R"({"id":")" + id +
                R"(","name":"Keys","channel":1,"numbering":"0..127","port":"","source_id":null,)"
                R"("source_fields":{}})");

  // Null must read the same as a missing key for these four members, hence the comparison with the
  // same plain device.
  const std::string nulls = R"({"id":")" + id +
                            R"(","name":"Keys","channel":1,"numbering":"0..127","port":"",)"
                            R"("destination":null,"enabled":null,"source_id":null,)"
                            R"("source_fields":null})";
  const morvel_base::Result<Device> with_nulls = Device::from_json(parsed(nulls));
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error();
  EXPECT_EQ(*with_nulls, valid_device());

  Device full = valid_device();
  full.port = "IAC 1";
  full.destination = valid_destination();
  full.enabled = false;
  full.source_id = "bh:7";
  // Listed as active, a but written as a, active: the fields come out in key order, so the text
  // does not depend on the order in which they were filled.
  full.source_fields = {{"active", "1"}, {"a", "b"}};
  const std::string text = morvel_base::json::record_text(full.to_json());
  EXPECT_EQ(text, R"({"id":")" + id +
                      R"(","name":"Keys","channel":1,"numbering":"0..127","port":"IAC 1",)"
                      R"("destination":{"id":")" +
                      std::string(kOtherId) +
                      R"(","name":"Rack","transport":"rtp_midi"},"enabled":false,)"
                      R"("source_id":"bh:7","source_fields":{"a":"b","active":"1"}})");
  // Goes back through the parser from the written text, so a number or text that was written in
  // the wrong form would show up here.
  const morvel_base::Result<Device> back = Device::from_json(parsed(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);

  // Nine places in the order of the object keys, with destination, enabled and source_id as null.
  // Unlike the object form, the array may not stop after the port, which a row of the refusing
  // test confirms.
  const std::string array = R"([")" + id + R"(","Keys",1,"0..127","",null,null,null,{}])";
  const morvel_base::Result<Device> from_array = Device::from_json(parsed(array));
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, valid_device());
}

TEST(DeviceJson, RefusesMalformedDevices) {
  // Left open and without a channel, so that a row can add the faulty part and close the object.
  // The row that adds nothing but the brace therefore tests a missing channel, which is not given
  // a default.
  const std::string head = R"({"id":"x","name":"Keys","numbering":"0..127","port":"")";
  // Unknown keys are refused at both levels, so a fault inside the destination fails the whole
  // device. Source fields must be an object with text values: neither an empty array nor a number
  // as value will do.
  const std::string cases[] = {
      head + R"(,"channel":1,"color":"red"})",
      head + R"(,"channel":256})",
      head + R"(,"channel":-1})",
      head + R"(,"channel":1.0})",
      head + R"(,"channel":"1"})",
      head + "}",
      R"({"id":"x","name":"Keys","channel":1,"numbering":"0..127"})",
      head + R"(,"channel":1,"enabled":"yes"})",
      head + R"(,"channel":1,"source_fields":{"a":1}})",
      head + R"(,"channel":1,"source_fields":[]})",
      head + R"(,"channel":1,"destination":{"id":"d","name":"n","transport":"t","x":1}})",
      head + R"(,"channel":1,"destination":{"id":"d","name":"n"}})",
      head + R"(,"channel":1,"destination":"rack"})",
      R"(["x","Keys",1,"0..127",""])",
      R"("x")",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Device::from_json(parsed(json)).has_value());
  }
}

TEST(DestinationJson, ReadsExactlyItsThreeTexts) {
  const morvel_base::Result<Destination> object =
      Destination::from_json(parsed(R"({"transport":"t","name":"n","id":"d"})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(*object, (Destination{"d", "n", "t"}));
  const morvel_base::Result<Destination> array = Destination::from_json(parsed(R"(["d","n","t"])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (Destination{"d", "n", "t"}));
  EXPECT_EQ(morvel_base::json::record_text(object->to_json()),
            R"({"id":"d","name":"n","transport":"t"})");
  // Null does not count as a text, and the array must have exactly three places: both two and four
  // are refused. The transport "t" above is read without complaint, as the known transports are a
  // matter for validate().
  for (const std::string_view json :
       {R"({"id":"d","name":"n","transport":"t","x":1})", R"({"id":"d","name":"n"})",
        R"({"id":"d","name":"n","transport":null})", R"(["d","n"])", R"(["d","n","t","u"])"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Destination::from_json(parsed(json)).has_value());
  }
}

// Presets ---------------------------------------------------------------------------------

Step control_step(std::string device = "All Ports") {
  return Step{std::move(device), 0, Message{Control{1, 7, 100}}};
}

// Source fields and trigger options are left at their defaults; the JSON test relies on this when
// it compares presets read without those keys.
Preset valid_preset() {
  Preset preset;
  preset.id = std::string(kId);
  preset.name = "Intro";
  preset.steps = {control_step()};
  return preset;
}

TEST(PresetValidate, AcceptsEachFieldAtItsEdges) {
  struct Case {
    std::string_view name;
    void (*change)(Preset&);
  };
  // A preset is looser than a device in places: its id need not be a UUID, it may have no steps at
  // all, and an attached id may occur twice. The limits are inclusive, so 128 steps and a delay of
  // 10000 ms pass while 129 and 10001 are refused below.
  const Case cases[] = {
      {"one step", [](Preset&) {}},
      {"no steps", [](Preset& p) { p.steps.clear(); }},
      {"128 steps", [](Preset& p) { p.steps.assign(kMaxSteps, control_step()); }},
      {"delay 10000", [](Preset& p) { p.steps[0].delay_ms = 10'000; }},
      {"80-character step device", [](Preset& p) { p.steps[0].device = repeated("d", 80); }},
      {"80-character name", [](Preset& p) { p.name = repeated("n", 80); }},
      {"300-character blocked reason", [](Preset& p) { p.blocked_reason = repeated("r", 300); }},
      {"id not a UUID", [](Preset& p) { p.id = "intro"; }},
      {"empty paired value",
       [](Preset& p) {
         // The key with an empty value means no partner, the same as a missing key; it is not
         // checked as a UUID.
         p.source_fields = {{"morvel.paired_preset", ""}};
       }},
      {"paired preset",
       [](Preset& p) {
         p.source_fields = {{"morvel.paired_preset", std::string(kOtherId)}};
       }},
      {"attached duplicates",
       [](Preset& p) {
         p.trigger.attached = {std::string(kOtherId), std::string(kOtherId)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preset preset = valid_preset();
    c.change(preset);
    EXPECT_EQ(error_of(preset.validate()), "");
  }
}

TEST(PresetValidate, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string_view name;
    void (*change)(Preset&);
    std::string_view sentence;
  };
  // A blank text is judged by Unicode spaces as well: the step device made of two spaces around
  // U+3000 is refused like an empty one.
  const Case cases[] = {
      {"blank name", [](Preset& p) { p.name = "   "; }, kInvalidPreset},
      {"empty name", [](Preset& p) { p.name = ""; }, kInvalidPreset},
      {"81-character name", [](Preset& p) { p.name = repeated("n", 81); }, kInvalidPreset},
      {"name with line feed", [](Preset& p) { p.name = "In\ntro"; }, kInvalidPreset},
      {"129 steps", [](Preset& p) { p.steps.assign(kMaxSteps + 1, control_step()); },
       kInvalidPreset},
      {"bad source id", [](Preset& p) { p.source_id = ""; }, kInvalidPreset},
      {"empty blocked reason", [](Preset& p) { p.blocked_reason = ""; }, kInvalidPreset},
      {"301-character blocked reason", [](Preset& p) { p.blocked_reason = repeated("r", 301); },
       kInvalidPreset},
      {"blocked reason with tab", [](Preset& p) { p.blocked_reason = "a\tb"; }, kInvalidPreset},
      {"blank step device", [](Preset& p) { p.steps[0].device = " \u3000 "; }, kInvalidStep},
      {"empty step device", [](Preset& p) { p.steps[0].device = ""; }, kInvalidStep},
      {"81-character step device", [](Preset& p) { p.steps[0].device = repeated("d", 81); },
       kInvalidStep},
      {"delay 10001", [](Preset& p) { p.steps[0].delay_ms = 10'001; }, kInvalidStep},
      {"step message on channel 0",
       [](Preset& p) {
         p.steps[0].message = Message{Control{0, 7, 100}};
       },
       kBadChannel},
      {"steps in order",
       [](Preset& p) {
         // Steps are checked one after another, each with its message, before the next is looked
         // at. The second step has channel 0 and the third a blank device, so the result is
         // kBadChannel; checking the devices of the whole list first would give kInvalidStep.
         p.steps = {control_step(), control_step(), control_step("  ")};
         p.steps[1].message = Message{Control{0, 7, 100}};
       },
       kBadChannel},
      {"empty bank step",
       [](Preset& p) {
         p.steps[0].message = Message{Bank{1, std::nullopt, std::nullopt}};
       },
       kEmptyBank},
      {"raw step",
       [](Preset& p) {
         p.steps[0].message = raw({0xB0, 0x07});
       },
       kBadRaw},
      {"value step",
       [](Preset& p) {
         p.steps[0].message = Message{Control{1, 7, 128}};
       },
       kBadValue},
      {"paired with itself, before the name",
       [](Preset& p) {
         // The name is empty too, yet the sentence is that of the paired link, so the link is
         // checked ahead of the name.
         p.name = "";
         p.source_fields = {{"morvel.paired_preset", std::string(kId)}};
       },
       kInvalidPaired},
      {"trigger options before the paired link",
       [](Preset& p) {
         // Both the attached list and the paired link hold a text that is no UUID. The trigger
         // sentence comes back, which puts the trigger options ahead of the paired link, and so
         // ahead of the name as well.
         p.trigger.attached = {"abc"};
         p.source_fields = {{"morvel.paired_preset", "abc"}};
       },
       trigger::kInvalidPresetLinks},
      {"OSC message of the options",
       [](Preset& p) {
         p.trigger.osc = {trigger::Osc{"mixer", "no-slash", std::nullopt, {}}};
       },
       trigger::kInvalidOsc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preset preset = valid_preset();
    c.change(preset);
    EXPECT_EQ(error_of(preset.validate()), c.sentence);
  }
}

TEST(PairedPreset, TakesThePartnerExactlyAsStored) {
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";  // kId in capitals.
  struct Case {
    std::string_view name;
    std::optional<std::string> value;  // Of "morvel.paired_preset"; none: key missing.
    std::optional<std::string> partner;
    bool refused = false;
  };
  // The partner comes back in the spelling that was stored, with braces, URN prefix or capitals
  // intact. The comparison with the preset's own id is on the text: kId itself is refused, while
  // the same UUID in capitals is returned as a partner. A caller that looks the partner up must
  // allow for these spellings.
  const Case cases[] = {
      {"no field", std::nullopt, std::nullopt},
      {"empty value", "", std::nullopt},
      {"hyphenated", std::string(kOtherId), std::string(kOtherId)},
      {"braced", "{" + std::string(kOtherId) + "}", "{" + std::string(kOtherId) + "}"},
      {"URN", "urn:uuid:" + std::string(kOtherId), "urn:uuid:" + std::string(kOtherId)},
      {"own id in other case", upper, upper},
      {"own id", std::string(kId), std::nullopt, true},
      {"no UUID", "intro", std::nullopt, true},
      {"padded UUID", " " + std::string(kOtherId), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preset preset = valid_preset();
    // An unrelated field is present in each row, so the row without the paired key tests a failed
    // lookup in a filled map and not merely an empty map.
    preset.source_fields = {{"other", "x"}};
    if (c.value.has_value()) {
      preset.source_fields.emplace(std::string(preset_navigation::kPairedPresetField), *c.value);
    }
    // Two layers: the result tells whether the link is valid, the optional inside it whether there
    // is a partner. An absent link is therefore a success with an empty optional, not an error.
    const auto partner = preset_navigation::paired(preset);
    if (c.refused) {
      ASSERT_FALSE(partner.has_value());
      EXPECT_EQ(partner.error(), kInvalidPaired);
      // The preset is valid apart from the link, so validate() must pass on the very sentence that
      // paired() gives.
      EXPECT_EQ(error_of(preset.validate()), kInvalidPaired);
      continue;
    }
    ASSERT_TRUE(partner.has_value()) << partner.error();
    // Both sides must agree on presence before the double dereference below, which would otherwise
    // reach into an empty optional.
    ASSERT_EQ(partner->has_value(), c.partner.has_value());
    if (c.partner.has_value()) {
      EXPECT_EQ(**partner, *c.partner);
    }
  }
}

TEST(PresetJson, ReadsBothFormsWithDefaultOptions) {
  const std::string id(kId);
  const std::string step = R"({"device":"All Ports","delay_ms":0,"message":)"
                           R"({"kind":"control","channel":1,"controller":7,"value":100}})";
  // The four keys after the steps may be missing or null, and an empty trigger object gives the
  // default options. In the array form the seven places are required, the steps and their messages
  // may be arrays too, and an empty array stands for a default trigger.
  const std::string cases[] = {
      R"({"id":")" + id + R"(","name":"Intro","steps":[)" + step + "]}",
      R"({"id":")" + id + R"(","name":"Intro","steps":[)" + step +
          R"(],"source_id":null,"source_fields":null,"blocked_reason":null,"trigger":null})",
      R"({"id":")" + id + R"(","name":"Intro","steps":[)" + step + R"(],"trigger":{}})",
      R"([")" + id + R"(","Intro",[["All Ports",0,["control",1,7,100]]],null,{},null,[]])",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    const morvel_base::Result<Preset> preset = Preset::from_json(parsed(json));
    ASSERT_TRUE(preset.has_value()) << preset.error();
    EXPECT_EQ(*preset, valid_preset());
    // The equality above compares against a preset with the same defaults, so it would still hold
    // if both became inactive; this line fixes the default itself.
    EXPECT_TRUE(preset->trigger.active);
  }
}

TEST(PresetJson, WritesAllSevenKeysAndReadsThemBack) {
  Preset preset = valid_preset();
  // Unlike a device, a preset writes its optional members even when they are unset, as null, as an
  // empty object or as the full list of trigger options.
  EXPECT_EQ(morvel_base::json::record_text(preset.to_json()),
            R"({"id":")" + std::string(kId) +
                R"(","name":"Intro","steps":[{"device":"All Ports","delay_ms":0,"message":)"
                R"({"kind":"control","channel":1,"controller":7,"value":100}}],"source_id":null,)"
                R"("source_fields":{},"blocked_reason":null,"trigger":{"active":true,)"
                R"("pinned":false,"pinned_breaks":false,"pinned_pauses":false,"attached":[],)"
                R"("osc":[]}})");

  preset.source_id = "bh:9";
  preset.source_fields = {{"morvel.paired_preset", std::string(kOtherId)}};
  preset.blocked_reason = "Kabel defect";
  preset.trigger.pinned = true;
  preset.trigger.osc = {trigger::Osc{"mixer", "/scene", trigger::OscValue{3}, {}}};
  // A delay of 65535 is the largest 16-bit value and far above the 10000 that validate() allows.
  // It must survive the round trip, because reading limits the delay by its type alone.
  preset.steps.push_back(Step{"port:IAC", 65'535, Message{Program{2, 1, 2, 3}}});
  // Takes the JSON value straight from to_json without a detour through text, so this covers the
  // two conversions and not the parser.
  const morvel_base::Result<Preset> back = Preset::from_json(preset.to_json());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, preset);
}

TEST(PresetJson, RefusesMalformedPresets) {
  const std::string head = R"({"id":"p","name":"Intro",)";
  // A delay of 70000 does not fit in 16 bits and is refused here, not cut down to 4464. The steps
  // are required even though their list may be empty, and null is no substitute for them. A fault
  // deep inside, such as a bank message with a program key, fails the whole preset.
  const std::string cases[] = {
      head + R"("steps":[],"color":"red"})",
      head + R"("steps":[{"device":"A","delay_ms":70000,"message":{"kind":"raw","bytes":[254]}}]})",
      head + R"("steps":[{"device":"A","delay_ms":-1,"message":{"kind":"raw","bytes":[254]}}]})",
      head +
          R"("steps":[{"device":"A","delay_ms":0,"message":{"kind":"raw","bytes":[254]},"x":1}]})",
      head + R"("steps":[{"device":"A","delay_ms":0}]})",
      head + R"("steps":[{"device":"A","delay_ms":0,"message":null}]})",
      head +
          R"("steps":[{"device":"A","delay_ms":0,"message":{"kind":"bank","channel":1,"program":1}}]})",
      head + R"("steps":[["A",0]]})",
      // A device text beyond the small-string buffer, built before the message fails: a
      // leak of it shows under LeakSanitizer.
      head + R"("steps":[{"device":"Keyboard rack links op het podium","delay_ms":0,)" +
          R"("message":{"kind":"nope"}}]})",
      head + R"("steps":null})",
      R"({"id":"p","name":"Intro"})",
      head + R"("steps":[],"trigger":{"colour":1}})",
      head + R"("steps":[],"trigger":[1]})",
      head + R"("steps":[],"blocked_reason":5})",
      head + R"("steps":[],"source_fields":{"a":null}})",
      R"(["p","Intro",[]])",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Preset::from_json(parsed(json)).has_value());
  }
}

}  // namespace
}  // namespace morvel_show_core::midi
