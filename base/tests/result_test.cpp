/*
 * Checks that TRY unwraps a successful Result and otherwise returns its error from the enclosing
 * function at once. Small helpers call each other through TRY, so that function must itself return
 * a Result, though its value type may differ.
 */
#include "base/src/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace morvel_base {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return Error("Geen cijfer");
  }
  return c - '0';
}

Result<int> sum_of_digits(std::string_view text) {
  int sum = 0;
  for (const char c : text) {
    // For "1x3" this adds 1 and then leaves at 'x', so the '3' is never read. An empty text gives
    // 0.
    sum += TRY(parse_digit(c));
  }
  return sum;
}

Result<std::unique_ptr<std::string>> boxed(bool ok) {
  if (!ok) {
    return Error("Geen doos");
  }
  return std::make_unique<std::string>("inhoud");
}

Result<std::string> unbox(bool ok) {
  // A unique_ptr can't be copied, so this compiles only if TRY moves the value out.
  std::unique_ptr<std::string> box = TRY(boxed(ok));
  return *box;
}

Result<void> check(bool ok) {
  if (!ok) {
    return Error("Mislukt");
  }
  return {};
}

Result<int> after_check(bool ok) {
  TRY(check(ok));
  return 1;
}

TEST(Result, TryPassesTheFirstSentenceOn) {
  EXPECT_EQ(*sum_of_digits("123"), 6);
  const Result<int> failed = sum_of_digits("1x3");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Geen cijfer");
}

TEST(Result, TryMovesOutMoveOnlyValues) {
  EXPECT_EQ(*unbox(true), "inhoud");
  EXPECT_EQ(unbox(false).error(), "Geen doos");
}

TEST(Result, VoidForm) {
  EXPECT_TRUE(check(true).has_value());
  EXPECT_EQ(after_check(false).error(), "Mislukt");
  EXPECT_EQ(*after_check(true), 1);
}

TEST(Result, StringValueAndStringErrorStayApart) {
  const Result<std::string> value = std::string("waarde");
  // The Error wrapper alone picks the failure side, since both sides hold text.
  const Result<std::string> error = Error("fout");
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(*value, "waarde");
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "fout");
}

}  // namespace
}  // namespace morvel_base
