#include "base/src/base64.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_base::base64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 section 10, and bytes that need "+" / "/" in one alphabet and "-" / "_" in the other.
struct Vector {
  std::string_view name, bytes, standard, url;
};
constexpr Vector kVectors[] = {
    {"empty", "", "", ""},
    {"f", "f", "Zg==", "Zg"},
    {"fo", "fo", "Zm8=", "Zm8"},
    {"foo", "foo", "Zm9v", "Zm9v"},
    {"foob", "foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"high bits", "\xfb\xff\xbf", "+/+/", "-_-_"},
    {"zero bytes", std::string_view("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectorsInBothForms) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(encode(v.bytes), v.standard);
    EXPECT_EQ(encode_url(v.bytes), v.url);
    EXPECT_EQ(decode(v.standard), std::optional(bytes_of(v.bytes)));
    EXPECT_EQ(decode_url(v.url), std::optional(bytes_of(v.bytes)));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 300; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(decode(encode(bytes)), std::optional(bytes));
    EXPECT_EQ(decode_url(encode_url(bytes)), std::optional(bytes));
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

TEST(Base64, StandardDecoderRefusesEveryTextTheEncoderWouldNotWrite) {
  constexpr std::string_view kRefused[] = {
      "Zg",        // missing padding
      "Zg=",       // half the padding
      "Zg===",     // too much padding
      "Zm8==",     // padding where none is due
      "Zh==",      // stray bits in the last character
      "Zm9=",      // stray bits before one "="
      "Z===",      // one character before three "="
      "Zm=v",      // "=" inside
      "=Zm9",      // "=" first
      "Zm9v\n",    // white space
      " Zm9v",     // white space in front
      "Zm 9v",     // white space inside
      "-_-_",      // the URL-safe alphabet
      "Zm9v*A==",  // a character of neither alphabet
      std::string_view("Zm9\0", 4),
      "\xc3\xa9"
      "AA",  // a byte above 0x7f
  };
  for (const std::string_view text : kRefused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode(text), std::nullopt);
  }
}

TEST(Base64, UrlDecoderRefusesPaddingStandardLettersAndStrayBits) {
  constexpr std::string_view kRefused[] = {
      "Zg==",   // padded
      "Zm8=",   // padded
      "Z",      // a length no encoding has
      "Zm9vY",  // the same, after a group
      "Zh",     // stray bits
      "Zm9",    // stray bits
      "+/+/",   // the standard alphabet
      "Zm9v ",  // white space
  };
  for (const std::string_view text : kRefused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_url(text), std::nullopt);
  }
}

}  // namespace
}  // namespace morvel_base::base64
