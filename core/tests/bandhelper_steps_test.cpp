/*
 * Checks how steps() turns the MIDI and OSC cells of one preset row into device steps and OSC
 * messages, and how raw_bytes() reads the hex text behind the raw MIDI cell. Most tests pass a Row
 * to run(), which supplies the shared device lists and scope, and compare the result with steps
 * made by program(), bank(), control() and raw(). Refusals go through expect_refused(), which
 * compares the exact Dutch sentence. Several cases put bad data behind a missing or switched-off
 * device, because the order of the checks decides whether a preset is refused or an item is merely
 * skipped.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/uuid.h"
#include "core/src/bandhelper.h"

namespace morvel_show_core::bandhelper {
namespace {

using morvel_base::uuid::stable_id;

using Bytes = std::vector<std::uint8_t>;

// These sentences are compared character for character, so a change of wording in the conversion
// has to be made here too.
constexpr std::string_view kByteRange = "De MIDI-bronwaarde moet tussen 0 en 127 liggen.";
constexpr std::string_view kLegacyCount = "De geïmporteerde programmalijst moet 16 kanalen hebben.";
constexpr std::string_view kBadLegacy = "Ongeldig legacy-programma";
constexpr std::string_view kBadProgram = "Programma verwacht apparaat|MSB|LSB|programma";
constexpr std::string_view kBadController = "Controller verwacht apparaat|nummer|waarde";
constexpr std::string_view kBadToken = "Ongeldig raw MIDI-token";
constexpr std::string_view kOpenComment = "Onvolledig MIDI-commentaar";
// Used when the tokens could be read but the bytes do not form complete messages or are too many;
// kBadToken is for text that is not a byte.
constexpr std::string_view kBadRaw = "Ongeldige of onvolledige raw MIDI-data";
constexpr std::string_view kBadItem = "Ongeldig OSC-bronitem";
constexpr std::string_view kBadAddress =
    "OSC-adres moet met / beginnen en mag geen spaties bevatten";
constexpr std::string_view kEmptyArgument = "Leeg OSC-argument";
constexpr std::string_view kUnknownType = "Onbekend OSC-type";
constexpr std::string_view kBadNumber = "Ongeldig OSC-getal";
constexpr std::string_view kBadMessage = "Ongeldig OSC-bericht";
constexpr std::string_view kMidiFile = "SMF-bestand bewaard; afspeelondersteuning ontbreekt";

// A converted device as the conversion makes it from the row `row_id`.
midi::Device device(std::string row_id, std::uint8_t channel, std::string active = "1") {
  midi::Device made;
  // Preset cells name a device by its source row id, while finished steps carry this derived id.
  made.id = stable_id("device", row_id);
  made.name = "Apparaat " + row_id;
  made.channel = channel;
  made.numbering = "0..127";
  made.source_id = row_id;
  // The conversion looks at this source cell to see whether the device was switched on at its
  // origin.
  made.source_fields = {{"active", std::move(active)}};
  return made;
}

Context in_scope() {
  Context context;
  context.project = "Tour";
  context.user = "ann";
  return context;
}

// Device 7 is usable. Device 8 exists but is switched off, so items for it must vanish without a
// refusal.
const std::vector<midi::Device> kDevices = {device("7", 10), device("8", 3, "0")};
// Only device 3 is usable: 4 is switched off, 5 belongs to another project and 6 to another user
// than in_scope() names.
const Table kOscDevices = {
    {"3", {{"active", "1"}, {"projects", "Tour"}}},
    {"4", {{"active", "0"}}},
    {"5", {{"projects", "Studio"}}},
    {"6", {{"users", "bob"}}},
};

Result<Steps> run(const Row& preset) { return steps(preset, kDevices, kOscDevices, in_scope()); }

// An empty bank means that the cell gave no number, which differs from bank 0: "7|0|2|5" has MSB
// 0, while "7|||5" has neither MSB nor LSB.
midi::Step program(std::string target, std::uint8_t channel, std::optional<std::uint8_t> msb,
                   std::optional<std::uint8_t> lsb, std::uint8_t number) {
  return {.device = std::move(target),
          .message = {midi::Program{
              .channel = channel, .bank_msb = msb, .bank_lsb = lsb, .program = number}}};
}

midi::Step bank(std::string target, std::uint8_t channel, std::optional<std::uint8_t> msb,
                std::optional<std::uint8_t> lsb) {
  return {.device = std::move(target),
          .message = {midi::Bank{.channel = channel, .bank_msb = msb, .bank_lsb = lsb}}};
}

midi::Step control(std::string target, std::uint8_t channel, std::uint8_t number,
                   std::uint8_t value) {
  return {.device = std::move(target),
          .message = {midi::Control{.channel = channel, .controller = number, .value = value}}};
}

midi::Step raw(std::string target, Bytes bytes) {
  return {.device = std::move(target), .message = {midi::Raw{.bytes = std::move(bytes)}}};
}

// `count` comma-separated copies of `item`.
std::string repeated(std::string_view item, std::size_t count) {
  // No comma follows the last copy, because it would add an empty item and spoil the tests that
  // depend on an exact count.
  std::string cell;
  for (std::size_t i = 0; i < count; ++i) {
    cell.append(i == 0 ? "" : ",").append(item);
  }
  return cell;
}

// A failed ASSERT leaves only this helper, so the calling test goes on with its next case. The
// caller's SCOPED_TRACE tells which case failed.
void expect_refused(const Row& preset, std::string_view sentence) {
  const Result<Steps> made = run(preset);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), sentence);
}

const std::string kSeven = stable_id("device", "7");

// ---------------------------------------------------------------------------------------------
// Programs

TEST(BandhelperSteps, CurrentFormProgramsGoToTheFoundDevicesChannel) {
  struct Case {
    std::string_view name, cell;
    std::vector<midi::Step> expected;
  };
  // The parts are device, MSB, LSB and program; the channel comes from the device, here 10. A
  // program number gives a Program step with whatever banks are present, banks alone give a Bank
  // step, and no numbers give no step. Numbers are picked out of surrounding text, so "msb 1"
  // reads as 1, but the device part is compared untrimmed.
  const Case cases[] = {
      {"program with banks", "7|0|2|5", {program(kSeven, 10, 0, 2, 5)}},
      {"program only", "7|||5", {program(kSeven, 10, std::nullopt, std::nullopt, 5)}},
      {"bank MSB only", "7|0||", {bank(kSeven, 10, 0, std::nullopt)}},
      {"bank LSB only", "7||9|", {bank(kSeven, 10, std::nullopt, 9)}},
      {"no numbers", "7|||", {}},
      {"empty items skipped",
       ",7|||1,,7|||2,",
       {program(kSeven, 10, std::nullopt, std::nullopt, 1),
        program(kSeven, 10, std::nullopt, std::nullopt, 2)}},
      {"numbers as free text", "7|msb 1| 2 |prog 3", {program(kSeven, 10, 1, 2, 3)}},
      // Not found, switched off at the origin, or not converted: skipped before its numbers
      // are read, so no refusal either.
      {"switched-off device", "8|0|0|300", {}},
      {"unknown device", "9|0|0|300", {}},
      {"device text is exact", " 7|0|0|5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Steps> made = run(Row{{"midiPrograms", std::string(c.cell)}});
    ASSERT_TRUE(made.has_value()) << made.error();
    // MIDI items without a usable device are dropped silently, unlike OSC items for an unknown
    // device.
    EXPECT_EQ(made->steps, c.expected);
    EXPECT_TRUE(made->warnings.empty());
  }
}

TEST(BandhelperSteps, DeviceLookupTakesTheFirstActiveMatch) {
  midi::Device off = device("7", 2, "0");
  midi::Device unsourced = device("7", 4);
  // Without a source id this device cannot match a cell, even though its name and source cells
  // belong to row 7.
  unsourced.source_id.reset();
  midi::Device first = device("7", 5);
  // Gives this device an id that `second` does not share, so the expected step can come from no
  // other candidate.
  first.id = stable_id("device", "first");
  midi::Device second = device("7", 6);
  const Row preset{{"midiPrograms", "7|||1"}};
  const Result<Steps> made =
      steps(preset, {off, unsourced, first, second}, kOscDevices, in_scope());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->steps, (std::vector{program(first.id, 5, std::nullopt, std::nullopt, 1)}));
  const Result<Steps> none = steps(preset, {}, kOscDevices, in_scope());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->steps.empty());
}

TEST(BandhelperSteps, LegacyListsGoToTheRowsOwnPortOneChannelEach) {
  // Three parts per item, with no device, mark the legacy form: item n is for channel n, so the
  // list needs sixteen items.
  const std::string sixteen = repeated("||5", 16);
  struct Case {
    std::string_view name;
    std::string port;
    std::optional<std::string> target;
  };
  // The port cell picks the target: empty means "All Ports", exactly "0" means no output, and
  // other text is put behind "port:" untrimmed. That is why " 0" is a port name and not the off
  // switch.
  const Case cases[] = {
      {"no port", "", "All Ports"},
      {"port off", "0", std::nullopt},
      {"named port", "Keys", "port:Keys"},
      {"port text unchanged", " 0", "port: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Steps> made = run(Row{{"midiPrograms", sixteen}, {"port", c.port}});
    ASSERT_TRUE(made.has_value()) << made.error();
    std::vector<midi::Step> expected;
    // With the port off there is no target, the loop does not run and the expected list stays
    // empty.
    for (std::uint8_t channel = 1; c.target.has_value() && channel <= 16; ++channel) {
      expected.push_back(program(*c.target, channel, std::nullopt, std::nullopt, 5));
    }
    EXPECT_EQ(made->steps, expected);
  }

  // Empty items keep their channel number.
  const Result<Steps> sparse =
      run(Row{{"midiPrograms", "1|2|3" + std::string(14, ',') + ",||"}, {"port", ""}});
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
  // The cell has 15 commas and so 16 items: the first is filled, the next 14 are empty and the
  // last is "||", which holds no numbers. Only channel 1 gets a step.
  EXPECT_EQ(sparse->steps, (std::vector{program("All Ports", 1, 1, 2, 3)}));
  const Result<Steps> last = run(Row{{"midiPrograms", std::string(15, ',') + "|4|"}});
  ASSERT_FALSE(last.has_value());  // ",,,|4|": the first item is empty, so not legacy.
  EXPECT_EQ(last.error(), kBadProgram);
  // The first item decides the form. Here it has three parts, so the list is legacy and the 15
  // empty items are accepted; LSB 4 without a program becomes a bank step on channel 1.
  const Result<Steps> banks = run(Row{{"midiPrograms", "|4|" + std::string(15, ',')}});
  ASSERT_TRUE(banks.has_value()) << banks.error();
  EXPECT_EQ(banks->steps, (std::vector{bank("All Ports", 1, std::nullopt, 4)}));

  // With the port off, the items are not read.
  const Result<Steps> off = run(Row{{"midiPrograms", repeated("||300", 16)}, {"port", "0"}});
  // The program number 300 would be refused if the items were read, as the refusal test below
  // shows for the same list without a port cell.
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_TRUE(off->steps.empty());
}

TEST(BandhelperSteps, RefusesBadProgramListsWithTheirSentence) {
  struct Case {
    std::string_view name;
    std::string cell, sentence;
  };
  // The mixed lists keep exactly 16 items, so the count check passes and the shape of the
  // differing item causes the refusal. Which sentence is given depends on the first item: three
  // parts make later misfits kBadLegacy, otherwise they are kBadProgram. A value such as 128 or -1
  // is readable but out of range, while a number with too many digits has its own sentence.
  const Case cases[] = {
      {"15 legacy items", repeated("||5", 15), std::string(kLegacyCount)},
      {"17 legacy items", repeated("||5", 17), std::string(kLegacyCount)},
      {"legacy then four parts", "||5," + repeated("7|||5", 15), std::string(kBadLegacy)},
      {"legacy then two parts", repeated("||5", 15) + ",|5", std::string(kBadLegacy)},
      {"current then three parts", "7|0|2|5,7|0|2", std::string(kBadProgram)},
      {"current with five parts", "7|0|2|5|1", std::string(kBadProgram)},
      {"single part", "7", std::string(kBadProgram)},
      {"program 128", "7|||128", std::string(kByteRange)},
      {"negative bank", "7|-1||5", std::string(kByteRange)},
      {"legacy program 300", repeated("||300", 16), std::string(kByteRange)},
      {"number too large", "7|||99999999999999999999", "Getal te groot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(Row{{"midiPrograms", c.cell}}, c.sentence);
  }
}

// ---------------------------------------------------------------------------------------------
// Controllers

TEST(BandhelperSteps, ControllersNeedBothNumbersAndAFoundDevice) {
  struct Case {
    std::string_view name, cell;
    std::vector<midi::Step> expected;
  };
  // An item missing either number is skipped, not refused. For "9|300|300" the device lookup fails
  // first, so the range of the numbers is not checked.
  const Case cases[] = {
      {"complete", "7|64|127", {control(kSeven, 10, 64, 127)}},
      {"two items", "7|64|127,,7|7|0", {control(kSeven, 10, 64, 127), control(kSeven, 10, 7, 0)}},
      {"value missing", "7|64|", {}},
      {"controller missing", "7||1", {}},
      {"unknown device, bad numbers", "9|300|300", {}},
      {"switched-off device", "8|1|1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Steps> made = run(Row{{"midiControllers", std::string(c.cell)}});
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->steps, c.expected);
  }
  // The number of parts is checked before the device: "9|64" is refused although device 9 is
  // unknown and a complete item for it would be skipped.
  for (const std::string_view cell : {"7|64", "9|64", "7|64|1|2"}) {
    SCOPED_TRACE(cell);
    expect_refused(Row{{"midiControllers", std::string(cell)}}, kBadController);
  }
  expect_refused(Row{{"midiControllers", "7|128|1"}}, kByteRange);
  expect_refused(Row{{"midiControllers", "7|1|-3"}}, kByteRange);
}

// ---------------------------------------------------------------------------------------------
// Raw MIDI

TEST(BandhelperSteps, RawMidiGoesToTheNamedDeviceOrTheRowsPort) {
  struct Case {
    std::string_view name;
    Row preset;
    std::vector<midi::Step> expected;
  };
  // A midiDevice cell overrides the port, even a port that is off. If that device is unknown or
  // switched off, the data is dropped and does not fall back to the port. The device is looked up
  // before the text is read, so "zz" for device 8 gives no refusal. Text that yields no bytes
  // makes no step.
  const Case cases[] = {
      {"all ports", {{"midiRaw", "C0 05 // Piano"}}, {raw("All Ports", {0xC0, 0x05})}},
      {"named port", {{"midiRaw", "C0 05"}, {"port", "Keys"}}, {raw("port:Keys", {0xC0, 0x05})}},
      {"port off", {{"midiRaw", "C0 05"}, {"port", "0"}}, {}},
      {"named device wins over port",
       {{"midiRaw", "C0 05"}, {"midiDevice", "7"}, {"port", "0"}},
       {raw(kSeven, {0xC0, 0x05})}},
      {"unknown device", {{"midiRaw", "C0 05"}, {"midiDevice", "9"}}, {}},
      {"switched-off device", {{"midiRaw", "zz"}, {"midiDevice", "8"}}, {}},
      {"blank cell", {{"midiRaw", " \n\t"}}, {}},
      {"only a comment", {{"midiRaw", "/* leeg */"}}, {}},
      {"snake-case cells", {{"midi_raw", "F8"}, {"midi_device", "7"}}, {raw(kSeven, {0xF8})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Steps> made = run(c.preset);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->steps, c.expected);
  }
}

TEST(BandhelperSteps, RawMidiMustBeCompleteMessagesOfAtMost4096Bytes) {
  // Both tokens are valid hex, but a note-on needs two data bytes after its status byte, so the
  // message is incomplete.
  expect_refused(Row{{"midiRaw", "90 40"}}, kBadRaw);
  expect_refused(Row{{"midiRaw", "C005"}}, kBadToken);
  expect_refused(Row{{"midiRaw", "C0 05 /* open"}}, kOpenComment);
  // F8 is a complete one-byte message, which lets the total reach the limit exactly. The text is
  // 4096 * 3 = 12288 characters, well below the text limit, so only the byte limit is tested.
  std::string clocks;
  for (int i = 0; i < 4096; ++i) {
    clocks += "F8 ";
  }
  const Result<Steps> most = run(Row{{"midiRaw", clocks}});
  ASSERT_TRUE(most.has_value()) << most.error();
  // All messages of the cell travel together in one step and are not split into one step each.
  ASSERT_EQ(most->steps.size(), 1u);
  EXPECT_EQ(std::get<midi::Raw>(most->steps[0].message.kind).bytes.size(), 4096u);
  expect_refused(Row{{"midiRaw", clocks + "F8"}}, kBadRaw);
}

TEST(BandhelperRawBytes, ReadsHexTokensBetweenWhiteSpaceAndComments) {
  struct Case {
    std::string_view name, text;
    Bytes expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"plain", "C0 05", {0xC0, 0x05}},
      {"either case", "c0 Ab fF", {0xC0, 0xAB, 0xFF}},
      {"runs of white space", "\t C0 \r\n 05 ", {0xC0, 0x05}},
      {"Unicode white space",
       "C0\xC2\xA0"
       "05\xE3\x80\x80"
       "06",
       {0xC0, 0x05, 0x06}},
      {"line comment to the line feed", "C0 // x 99\n05", {0xC0, 0x05}},
      {"line comment to the carriage return", "C0//x\r05", {0xC0, 0x05}},
      {"line comment to the end", "C0 05 // 99", {0xC0, 0x05}},
      {"block comment separates", "C0/* x */05", {0xC0, 0x05}},
      {"empty block comment", "C0/**/05", {0xC0, 0x05}},
      {"slash star slash does not close", "C0 /*/ 05 */ 06", {0xC0, 0x06}},
      {"block comment over lines", "C0 /* a\n b */ 05", {0xC0, 0x05}},
      {"comments only", "// a\n/* b */", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> read = raw_bytes(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(BandhelperRawBytes, RefusesBadTokensOpenCommentsAndLongText) {
  struct Case {
    std::string_view name;
    std::string text, sentence;
  };
  // A token is exactly two hex digits. A "/" starts a comment only when "/" or "*" follows;
  // otherwise it belongs to the token and spoils it, as in "C0/05".
  const Case cases[] = {
      {"joined bytes", "C005", std::string(kBadToken)},
      {"one digit", "C0 5", std::string(kBadToken)},
      {"hex prefix", "0x05", std::string(kBadToken)},
      {"not hex", "G0", std::string(kBadToken)},
      {"lone slash", "C0 / 05", std::string(kBadToken)},
      {"slash in a token", "C0/05", std::string(kBadToken)},
      {"non-ASCII digits", "\xEF\xBC\x91\xEF\xBC\x92", std::string(kBadToken)},  // Full-width 12.
      {"open block comment", "C0 /* 05", std::string(kOpenComment)},
      {"slash star slash", "C0 /*/", std::string(kOpenComment)},
      {"32001 bytes", std::string(32001, ' '), "Raw MIDI is te lang"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> read = raw_bytes(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.sentence);
  }
  // 31998 spaces and two digits make 32000 characters, the longest accepted text; one more is
  // refused above.
  const Result<Bytes> longest = raw_bytes(std::string(31998, ' ') + "F8");
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_EQ(*longest, (Bytes{0xF8}));
}

// ---------------------------------------------------------------------------------------------
// OSC messages

trigger::OscValue integer(std::int32_t value) { return {value}; }
// The parameter type decides which kind of value is held, so comparisons check the type as well as
// the number.
trigger::OscValue real(float value) { return {value}; }
trigger::OscValue text(std::string value) { return {std::move(value)}; }

TEST(BandhelperSteps, OscItemsBecomeMessagesWithTypedArguments) {
  const Result<Steps> made =
      run(Row{{"oscMessages", "3|/mixer/scene|12(i)|0.5(f)|intro(s),3|/go,,3|/go|"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  // The first argument goes to `value` and the rest to `extra`, in order. The empty item between
  // the commas is skipped, and the trailing "|" of the last item counts as no arguments, so both
  // "/go" messages are equal and both are kept.
  const std::vector<trigger::Osc> expected = {
      {.device = "osc:3",
       .address = "/mixer/scene",
       .value = integer(12),
       .extra = {real(0.5F), text("intro")}},
      {.device = "osc:3", .address = "/go", .value = std::nullopt, .extra = {}},
      {.device = "osc:3", .address = "/go", .value = std::nullopt, .extra = {}},
  };
  EXPECT_EQ(made->osc, expected);
  EXPECT_TRUE(made->steps.empty());
  EXPECT_TRUE(made->warnings.empty());
}

TEST(BandhelperSteps, OscArgumentsReadByTheirType) {
  struct Case {
    std::string_view argument;
    trigger::OscValue expected;
  };
  // The type is read from the last parentheses alone, so "1(i)(s)" is the text "1(i)". Leading
  // zeros do not mean octal. The lowest integer is written as a subtraction because 2147483648
  // does not fit a 32-bit int and its negation would have a wider type.
  const Case cases[] = {
      {"-5(i)", integer(-5)},
      {"+7(i)", integer(7)},
      {"2147483647(i)", integer(2147483647)},
      {"-2147483648(i)", integer(-2147483647 - 1)},
      {"007(i)", integer(7)},
      {"1.5e3(f)", real(1500.0F)},
      {"-.25(f)", real(-0.25F)},
      {"+2.(f)", real(2.0F)},
      {"3(f)", real(3.0F)},
      {"1e-50(f)", real(0.0F)},  // Below the smallest float: rounds to zero.
      {"0.1(f)", real(0.1F)},
      {"(s)", text("")},
      {"a b(s)", text("a b")},
      {"1(i)(s)", text("1(i)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const Result<Steps> made = run(Row{{"oscMessages", "3|/x|" + std::string(c.argument)}});
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_EQ(made->osc.size(), 1u);
    EXPECT_EQ(made->osc[0].value, c.expected);
  }
}

TEST(BandhelperSteps, RefusesBadOscItemsWithTheirSentence) {
  const std::string fifteen = repeated("1(i)", 15);
  std::string pipes = fifteen;
  // Arguments are separated by "|", while repeated() joins with commas, which would start new
  // items here.
  std::replace(pipes.begin(), pipes.end(), ',', '|');
  struct Case {
    std::string item;
    std::string_view sentence;
  };
  // The sentences follow the stage that fails: the number of parts, the address, then each
  // argument's type and number. kBadMessage is for values that can be read but not sent, so "inf"
  // and "1e39" get it while "0x10" is no number at all. It also covers a control character, a
  // 1025-character text and a 257-character address. An empty last argument is refused after a
  // real one, although "3|/go|" alone is accepted.
  const Case cases[] = {
      {"3", kBadItem},
      {"3|/go|" + pipes + "|1(i)", kBadItem},  // 16 arguments.
      {"3|go", kBadAddress},
      {"3|", kBadAddress},
      {"3|/a b", kBadAddress},
      {"3|/a\xC2\xA0"
       "b",
       kBadAddress},  // NO-BREAK SPACE.
      {"3|/go||1(i)", kEmptyArgument},
      {"3|/go|1(i)|", kEmptyArgument},
      {"3|/go|1(x)", kUnknownType},
      {"3|/go|1(I)", kUnknownType},
      {"3|/go|1", kUnknownType},
      {"3|/go|ab", kUnknownType},
      {"3|/go|1.5(i)", kBadNumber},
      {"3|/go|(i)", kBadNumber},
      {"3|/go|+(i)", kBadNumber},
      {"3|/go|+-1(i)", kBadNumber},
      {"3|/go| 1(i)", kBadNumber},
      {"3|/go|2147483648(i)", kBadNumber},
      {"3|/go|x(f)", kBadNumber},
      {"3|/go|(f)", kBadNumber},
      {"3|/go|1e(f)", kBadNumber},
      {"3|/go|+-1(f)", kBadNumber},
      {"3|/go|0x10(f)", kBadNumber},
      {"3|/go|inf(f)", kBadMessage},
      {"3|/go|-infinity(f)", kBadMessage},
      {"3|/go|nan(f)", kBadMessage},
      {"3|/go|1e39(f)", kBadMessage},  // Beyond the largest float.
      {"3|/go|-0.5e39(f)", kBadMessage},
      {"3|/go|" + std::string(50, '9') + "(f)", kBadMessage},
      {"3|/go|\x01(s)", kBadMessage},
      {"3|/go|" + std::string(1025, 's') + "(s)", kBadMessage},
      {"3|/" + std::string(256, 'a'), kBadMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    expect_refused(Row{{"oscMessages", c.item}}, c.sentence);
  }
  const Result<Steps> most = run(Row{{"oscMessages", "3|/go|" + pipes}});
  ASSERT_TRUE(most.has_value()) << most.error();
  ASSERT_EQ(most->osc.size(), 1u);
  // Fifteen arguments are the maximum: one in `value` and fourteen in `extra`.
  EXPECT_EQ(most->osc[0].extra.size(), 14u);
}

TEST(BandhelperSteps, OscDevicesMissingOffOrOutOfScopeSkipTheItem) {
  // The argument "bad" has no type and would be refused if it were read. Skipping the item must
  // not stop the next one.
  const Result<Steps> missing = run(Row{{"oscMessages", "9|/go|bad,3|/ok"}});
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->warnings,
            (std::vector<std::string>{"OSC-bestemming 9 staat niet in de export: OSC-deel "
                                      "overgeslagen, bron bewaard"}));
  ASSERT_EQ(missing->osc.size(), 1u);
  EXPECT_EQ(missing->osc[0].address, "/ok");
  // The address is checked before the device is looked up.
  expect_refused(Row{{"oscMessages", "9|go"}}, kBadAddress);

  // These devices are in the export but off or out of scope, so their items disappear without the
  // warning that an unknown device gives.
  for (const std::string_view item : {"4|/go|bad", "5|/go|bad", "6|/go|bad"}) {
    SCOPED_TRACE(item);
    Context inactive_too = in_scope();
    inactive_too.include_inactive = true;  // Does not bring an OSC device back.
    const Result<Steps> made =
        steps(Row{{"oscMessages", std::string(item)}}, kDevices, kOscDevices, inactive_too);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(made->osc.empty());
    EXPECT_TRUE(made->warnings.empty());
  }
}

TEST(BandhelperSteps, OscDeviceTextMayHaveAtMost160Characters) {
  for (const std::size_t length : {156u, 157u}) {
    SCOPED_TRACE(length);
    const std::string row_id(length, 'd');
    // A device row without cells counts as active and in scope, so only the length can cause a
    // refusal.
    const Table osc_devices = {{row_id, {}}};
    const Result<Steps> made =
        steps(Row{{"oscMessages", row_id + "|/go"}}, kDevices, osc_devices, in_scope());
    if (length == 156) {
      ASSERT_TRUE(made.has_value()) << made.error();
      ASSERT_EQ(made->osc.size(), 1u);
      // The limit covers the "osc:" prefix as well: 4 + 156 = 160 fits, 4 + 157 = 161 does not.
      EXPECT_EQ(made->osc[0].device.size(), 160u);
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), kBadMessage);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The whole preset

TEST(BandhelperSteps, StepsComeInStageOrder) {
  // The cells are given with raw first and programs last, to show that the result follows the
  // fixed order of programs, controllers and raw data and not the order in the row.
  const Result<Steps> made = run(Row{{"midiRaw", "F8"},
                                     {"midiControllers", "7|1|2"},
                                     {"midiPrograms", "7|||3"},
                                     {"oscMessages", "3|/go"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->steps, (std::vector{program(kSeven, 10, std::nullopt, std::nullopt, 3),
                                      control(kSeven, 10, 1, 2), raw("All Ports", {0xF8})}));
  ASSERT_EQ(made->osc.size(), 1u);
  for (const midi::Step& step : made->steps) {
    // The cells carry no timing, so each converted step starts without a delay.
    EXPECT_EQ(step.delay_ms, 0);
  }
}

TEST(BandhelperSteps, MidiFileRefusesThePresetOnlyWhenNothingElseDid) {
  // A non-empty file cell refuses the whole preset, even though the program beside it is valid and
  // would give a step.
  expect_refused(Row{{"midiPrograms", "7|||3"}, {"midiFile", "TVRoZA=="}}, kMidiFile);
  expect_refused(Row{{"midi_file", "x"}}, kMidiFile);
  // The file check comes last, so a fault in another cell is reported first, whether it is in a
  // MIDI cell or in an OSC item.
  expect_refused(Row{{"midiControllers", "7|1"}, {"midiFile", "TVRoZA=="}}, kBadController);
  expect_refused(Row{{"oscMessages", "3|go"}, {"midiFile", "TVRoZA=="}}, kBadAddress);
}

}  // namespace
}  // namespace morvel_show_core::bandhelper
