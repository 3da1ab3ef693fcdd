/*
 * Pins down, byte for byte, what the codec writes for MIDI, OSC and RTP. midi_commands() splits a
 * stream into single commands, segments() cuts a long SysEx into pieces, osc() and string() build
 * OSC data, and rtp() puts a header and length before a payload. The functions are tested apart
 * from each other and share no state here. Most tests walk a table of cases, and refusals are
 * compared by their exact sentence.
 */
#include "output/src/codec.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/midi.h"

namespace morvel_output::codec {
namespace {

using morvel_base::Result;
using morvel_show_core::trigger::Osc;
using morvel_show_core::trigger::OscValue;

// The parentheses choose the constructor that takes a count and a value. Braces would be read as a
// list of two elements.
Bytes repeated(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

// F0, `size` - 2 data bytes counting up from 0 (mod 128), F7.
Bytes sysex(std::size_t size) {
  Bytes bytes{0xF0};
  // Written as i + 2 < size because size - 2 would wrap around for an unsigned size below 2. The
  // result is then just F0 F7.
  for (std::size_t i = 0; i + 2 < size; ++i) {
    // Staying below 128 keeps the high bit clear, so no data byte can be taken for a status byte.
    bytes.push_back(static_cast<std::uint8_t>(i % 128));
  }
  bytes.push_back(0xF7);
  return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Adds no terminator and no padding, so the cases below spell out their zero bytes.
Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

TEST(MidiCommands, SplitsAStreamIntoSingleCommands) {
  struct Case {
    std::string_view name;
    Bytes stream;
    std::vector<Bytes> commands;
  };
  // Under running status a command may leave out its status byte when it repeats the last one: 3E
  // 64 after 90 3C 64 comes out as 90 3E 64. A real-time byte may interrupt a command and is
  // passed on first, without ending it or the running status: 90 3C F8 64 gives F8, then 90 3C 64.
  // C0 and D1 take one data byte, so C0 05 06 is two commands.
  const Case cases[] = {
      {"running status written out",
       {0x90, 0x3C, 0x64, 0x3E, 0x64},
       {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}}},
      {"real time inside a command comes first",
       {0x90, 0x3C, 0xF8, 0x64},
       {{0xF8}, {0x90, 0x3C, 0x64}}},
      {"real time between running commands",
       {0x90, 0x3C, 0x64, 0xFE, 0x3E, 0x64},
       {{0x90, 0x3C, 0x64}, {0xFE}, {0x90, 0x3E, 0x64}}},
      {"sysex, real time, program",
       {0xF0, 0x7E, 0x7F, 0xF7, 0xF8, 0xC0, 0x05},
       {{0xF0, 0x7E, 0x7F, 0xF7}, {0xF8}, {0xC0, 0x05}}},
      {"one data byte under running status",
       {0xC0, 0x05, 0x06, 0xD1, 0x40, 0x41},
       {{0xC0, 0x05}, {0xC0, 0x06}, {0xD1, 0x40}, {0xD1, 0x41}}},
      {"bank select then program",
       {0xB0, 0x00, 0x01, 0xB0, 0x20, 0x02, 0xC0, 0x03},
       {{0xB0, 0x00, 0x01}, {0xB0, 0x20, 0x02}, {0xC0, 0x03}}},
      {"pitch bend", {0xE3, 0x00, 0x40, 0x7F, 0x7F}, {{0xE3, 0x00, 0x40}, {0xE3, 0x7F, 0x7F}}},
      {"system common",
       {0xF2, 0x01, 0x02, 0xF3, 0x05, 0xF1, 0x20, 0xF6},
       {{0xF2, 0x01, 0x02}, {0xF3, 0x05}, {0xF1, 0x20}, {0xF6}}},
      {"system common ends running status",
       {0x90, 0x3C, 0x64, 0xF6, 0x80, 0x3C, 0x00},
       {{0x90, 0x3C, 0x64}, {0xF6}, {0x80, 0x3C, 0x00}}},
      {"a lone real-time byte", {0xFC}, {{0xFC}}},
      {"the longest stream, one sysex", sysex(4'096), {sysex(4'096)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<Bytes>> commands = midi_commands(c.stream);
    // ASSERT leaves the test before the empty result is dereferenced below. It also skips the
    // remaining cases, and the trace tells which one failed.
    ASSERT_TRUE(commands.has_value()) << commands.error();
    EXPECT_EQ(*commands, c.commands);
  }
}

TEST(MidiCommands, RefusesWithItsSentence) {
  // The cases hold string views, so this string has to outlive the table.
  const std::string bad_raw(morvel_show_core::midi::kBadRaw);
  struct Case {
    std::string_view name;
    Bytes stream;
    std::string_view sentence;
  };
  // SysEx and system common commands leave no running status, so data after them has nothing to
  // belong to: in F1 20 30 the 20 completes F1 and the 30 is stray. A real-time byte inside a
  // SysEx gets a sentence of its own, even directly before F7. 4,097 bytes is one more than the
  // longest stream accepted above.
  const Case cases[] = {
      {"empty", {}, bad_raw},
      {"data after sysex without a status", {0xF0, 0x7E, 0x7F, 0xF7, 0x05}, bad_raw},
      {"no running status after F1", {0xF1, 0x20, 0x30}, bad_raw},
      {"incomplete command", {0x90, 0x3C}, bad_raw},
      {"unfinished sysex", {0xF0, 0x01, 0x02}, bad_raw},
      {"undefined status F4", {0xF4}, bad_raw},
      {"over 4,096 bytes", sysex(4'097), bad_raw},
      {"real time inside sysex", {0xF0, 0x01, 0xF8, 0x02, 0xF7}, kRealTimeInSysEx},
      {"real time at the end of a sysex", {0xF0, 0x01, 0xFE, 0xF7}, kRealTimeInSysEx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<Bytes>> commands = midi_commands(c.stream);
    ASSERT_FALSE(commands.has_value());
    EXPECT_EQ(commands.error(), c.sentence);
  }
}

TEST(Segments, KeepsShortCommandsAndCutsLongSysEx) {
  struct Case {
    std::string_view name;
    Bytes command;
    std::vector<std::size_t> sizes;
  };
  // A piece is at most 1,024 bytes including its two frame bytes, so it carries up to 1,022 data
  // bytes. A SysEx of 1,025 bytes has 1,023 of them: 1,022 fill the first piece and one remains,
  // giving 3 bytes. One of 4,096 has 4,094, which is four full pieces and 6 left over, giving 8
  // bytes.
  const Case cases[] = {
      {"program change", {0xC0, 0x05}, {2}},
      {"sysex of 1,024 bytes", sysex(1'024), {1'024}},
      {"sysex of 1,025 bytes", sysex(1'025), {1'024, 3}},
      {"sysex of 2,046 bytes", sysex(2'046), {1'024, 1'024}},
      {"sysex of 2,047 bytes", sysex(2'047), {1'024, 1'024, 3}},
      {"sysex of 4,096 bytes", sysex(4'096), {1'024, 1'024, 1'024, 1'024, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> pieces = segments(c.command);
    // Must stop the test on a mismatch, because the loop below indexes c.sizes by piece.
    ASSERT_EQ(pieces.size(), c.sizes.size());
    // A command that fits is returned unchanged. It need not be a SysEx, so the frame checks below
    // do not apply to it.
    if (pieces.size() == 1) {
      EXPECT_EQ(pieces.front(), c.command);
      continue;
    }
    Bytes inner;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const Bytes& piece = pieces[k];
      EXPECT_EQ(piece.size(), c.sizes[k]) << "segment " << k;
      // The frame bytes show a piece's place: the first starts with F0 and later ones with F7,
      // while the last ends with F7 and earlier ones with F0. Three pieces are thus F0..F0, F7..F0
      // and F7..F7.
      EXPECT_EQ(piece.front(), k == 0 ? 0xF0 : 0xF7) << "segment " << k;
      EXPECT_EQ(piece.back(), k + 1 == pieces.size() ? 0xF7 : 0xF0) << "segment " << k;
      // Drops the two frame bytes of each piece. What remains, joined in order, must equal the
      // data of the original command, with nothing lost or doubled at a cut.
      inner.insert(inner.end(), piece.begin() + 1, piece.end() - 1);
    }
    EXPECT_EQ(inner, Bytes(c.command.begin() + 1, c.command.end() - 1));
  }
}

TEST(Segments, SecondSegmentOf1025BytesIsTheLastDataByte) {
  const Bytes command = sysex(1'025);
  const std::vector<Bytes> pieces = segments(command);
  ASSERT_EQ(pieces.size(), 2u);
  // Index 0 is F0 and index 1,024 is F7, so the data sits at 1 to 1,023. The first piece takes 1
  // to 1,022, which leaves index 1,023, here 1,022 mod 128 = 0x7E.
  EXPECT_EQ(pieces[1], (Bytes{0xF7, command[1'023], 0xF7}));
}

// The first argument and the further ones are separate fields, so a message can be built that has
// extras but no value. The name "Mixer" appears in none of the expected datagrams.
Osc message(std::string address, std::optional<OscValue> value = std::nullopt,
            std::vector<OscValue> extra = {}) {
  return Osc{"Mixer", std::move(address), std::move(value), std::move(extra)};
}

// Each helper fixes the type of its parameter, so a plain literal in a table cannot end up as
// another kind of argument.
OscValue integer(std::int32_t value) { return OscValue{value}; }
OscValue real(float value) { return OscValue{value}; }
OscValue string_value(std::string value) { return OscValue{std::move(value)}; }

TEST(Osc, EncodesEachArgumentKind) {
  const Bytes a = {0x2F, 0x61, 0x00, 0x00};  // "/a" as an OSC string.
  struct Case {
    std::string_view name;
    Osc message;
    Bytes datagram;
  };
  // A datagram is the address, a tag string that starts with a comma, then the arguments, each
  // padded to four bytes and with numbers in big-endian order. The tag string is written even
  // without arguments. Text that already fills four bytes still needs a terminator, so "/abc",
  // "abcd" and ",ifs" are each followed by four zeros.
  const Case cases[] = {
      {"no arguments", message("/a"), {0x2F, 0x61, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00}},
      {"address of four bytes", message("/abc"),
       join({text("/abc"), repeated(4, 0x00), {0x2C, 0x00, 0x00, 0x00}})},
      {"integer", message("/a", integer(1)), join({a, text(",i"), {0, 0}, {0, 0, 0, 1}})},
      {"negative integer", message("/a", integer(-2)),
       join({a, text(",i"), {0, 0}, {0xFF, 0xFF, 0xFF, 0xFE}})},
      {"float", message("/a", real(1.0f)), join({a, text(",f"), {0, 0}, {0x3F, 0x80, 0, 0}})},
      {"string", message("/a", string_value("abc")),
       join({a, text(",s"), {0, 0}, {0x61, 0x62, 0x63, 0x00}})},
      {"string of four bytes", message("/a", string_value("abcd")),
       join({a, text(",s"), {0, 0}, text("abcd"), {0, 0, 0, 0}})},
      {"empty string", message("/a", string_value("")),
       join({a, text(",s"), {0, 0}, {0, 0, 0, 0}})},
      {"value and extras", message("/a", integer(7), {real(-0.5f), string_value("x")}),
       join({a, text(",ifs"), {0, 0, 0, 0}, {0, 0, 0, 7}, {0xBF, 0, 0, 0}, {0x78, 0, 0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> datagram = osc(c.message);
    ASSERT_TRUE(datagram.has_value()) << datagram.error();
    EXPECT_EQ(*datagram, c.datagram);
  }
}

TEST(Osc, AcceptsEachLimit) {
  struct Case {
    std::string_view name;
    Osc message;
    std::size_t size;
  };
  // Sizes are written as sums of the padded parts. An address of 256 bytes plus its zero is 257,
  // padded to 260, and the empty tag string adds 4. Fifteen arguments need a comma, 15 tags and a
  // zero, 17 bytes padded to 20, plus 15 times 4 for the values.
  const Case cases[] = {
      {"address of 256 bytes", message("/" + std::string(255, 'a')), 260 + 4},
      {"pattern characters", message("/mix/*/[1-4]/{a,b}?"), 20 + 4},
      {"non-ASCII letters", message("/m\xC3\xA9lodie"), 12 + 4},
      {"fifteen arguments", message("/a", integer(0), std::vector<OscValue>(14, integer(1))),
       4 + 20 + 15 * 4},
      {"string of 4,096 bytes", message("/a", string_value(std::string(4'096, 'x'))),
       4 + 4 + 4'100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> datagram = osc(c.message);
    ASSERT_TRUE(datagram.has_value()) << datagram.error();
    EXPECT_EQ(datagram->size(), c.size);
  }
}

TEST(Osc, RefusesWithItsSentence) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view name;
    Osc message;
    std::string_view sentence;
  };
  // The control and space characters beyond ASCII are UTF-8 sequences such as C2 85, so they must
  // be recognised as whole characters: the accepted é above also has bytes over 0x7F. Literals
  // with a zero byte pass their length, as they would otherwise end at it. Fifteen extras plus the
  // value make sixteen arguments, one over the limit. An address error is reported before a value
  // error.
  const Case cases[] = {
      {"empty address", message(""), kBadOscAddress},
      {"no leading slash", message("a/b"), kBadOscAddress},
      {"address of 257 bytes", message("/" + std::string(256, 'a')), kBadOscAddress},
      {"space", message("/a b"), kBadOscAddress},
      {"tab", message("/a\tb"), kBadOscAddress},
      {"zero byte", message(std::string("/a\0b", 4)), kBadOscAddress},
      {"delete", message("/a\x7F"), kBadOscAddress},
      {"C1 control U+0085", message("/a\xC2\x85"), kBadOscAddress},
      {"C1 control U+009F", message("/a\xC2\x9F"), kBadOscAddress},
      {"no-break space", message("/a\xC2\xA0"), kBadOscAddress},
      {"ogham space", message("/a\xE1\x9A\x80"), kBadOscAddress},
      {"en quad", message("/a\xE2\x80\x80"), kBadOscAddress},
      {"line separator", message("/a\xE2\x80\xA8"), kBadOscAddress},
      {"ideographic space", message("/a\xE3\x80\x80"), kBadOscAddress},
      {"address checked before values", message("", real(kNan)), kBadOscAddress},
      {"extra without value", message("/a", std::nullopt, {integer(1)}), kBadOscValue},
      {"fifteen extras", message("/a", integer(0), std::vector<OscValue>(15, integer(1))),
       kBadOscValue},
      {"NaN value", message("/a", real(kNan)), kBadOscValue},
      {"infinite extra", message("/a", integer(1), {real(kInfinity)}), kBadOscValue},
      {"negative infinity", message("/a", real(-kInfinity)), kBadOscValue},
      {"string of 4,097 bytes", message("/a", string_value(std::string(4'097, 'x'))), kBadOscValue},
      {"string with a zero byte", message("/a", integer(1), {string_value(std::string("a\0", 2))}),
       kBadOscValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> datagram = osc(c.message);
    ASSERT_FALSE(datagram.has_value());
    EXPECT_EQ(datagram.error(), c.sentence);
  }
}

TEST(OscString, PadsToAMultipleOfFour) {
  struct Case {
    std::string_view value;
    Bytes written;
  };
  // At least one zero always follows the text, so "abc" fits in four bytes but "abcd" takes eight,
  // and an empty string still takes four.
  const Case cases[] = {
      {"", {0, 0, 0, 0}},
      {"a", {0x61, 0, 0, 0}},
      {"abc", {0x61, 0x62, 0x63, 0}},
      {"abcd", {0x61, 0x62, 0x63, 0x64, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes buffer;
    // This is the codec's own function, not std::string. It writes into the buffer it is given,
    // which starts empty for each case.
    string(buffer, c.value);
    EXPECT_EQ(buffer, c.written);
  }
}

TEST(Rtp, WritesTheHeaderAndEachLengthForm) {
  // The last ten bytes are the arguments passed below, in big-endian order: 0x1234 in two bytes,
  // then 0xDEADBEEF and 0x01020304 in four bytes each.
  const Bytes header = {0x80, 0xE1, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  struct Case {
    std::string_view name;
    std::size_t payload_size;
    Bytes length;
  };
  // Lengths up to 15 fit in the low four bits of one byte. From 16 on, the high bit is set and the
  // length takes twelve bits over two bytes: 1,024 is 0x400 and becomes 84 00, and 4,095 is 0xFFF
  // and becomes 8F FF.
  const Case cases[] = {
      {"one byte", 1, {0x01}},
      {"15 bytes", 15, {0x0F}},
      {"16 bytes", 16, {0x80, 0x10}},
      {"1,024 bytes", 1'024, {0x84, 0x00}},
      {"4,095 bytes", 4'095, {0x8F, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = repeated(c.payload_size, 0x42);
    const Result<Bytes> packet = rtp(payload, 0x1234, 0xDEADBEEF, 0x01020304);
    ASSERT_TRUE(packet.has_value()) << packet.error();
    EXPECT_EQ(*packet, join({header, c.length, payload}));
  }
}

TEST(Rtp, RefusesEmptyAndOversizedPayloads) {
  // 4,096 is the first length that does not fit in twelve bits. Cut to twelve bits, 70,000 would
  // pass as 368, so the full size has to be checked before it is narrowed. An empty payload gets
  // the same sentence.
  for (const std::size_t size : {std::size_t{0}, std::size_t{4'096}, std::size_t{70'000}}) {
    SCOPED_TRACE(size);
    const Result<Bytes> packet = rtp(repeated(size, 0x42), 0, 0, 1);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error(), kPacketTooLarge);
  }
}

}  // namespace
}  // namespace morvel_output::codec
