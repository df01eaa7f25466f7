#include "service/random_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "links/link_token.h"

namespace service {

namespace {

// The alphabet as written down, so that a change to the service's shows here.
constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// Hands out a fixed sequence of bytes, then zeros.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

  base::Error operator()(std::span<unsigned char> buffer) {
    for (unsigned char& byte : buffer) byte = next_ < bytes_.size() ? bytes_[next_++] : 0;
    return base::Error();
  }

 private:
  std::vector<unsigned char> bytes_;
  size_t next_ = 0;
};

TEST(RandomStringTest, GivesTheLengthAskedForFromTheAlphabet) {
  for (size_t n : {0, 1, 8, 22, 63, 1000}) {
    base::Result<std::string> text = GenerateRandomString(n);
    ASSERT_TRUE(text.ok()) << text.error.message();
    ASSERT_EQ(text.value.size(), n);
    EXPECT_EQ(text.value.find_first_not_of(kAlphabet), std::string::npos) << text.value;
  }
}

TEST(RandomStringTest, MapsBytesBelow252AndDrawsAgainOtherwise) {
  struct Case {
    std::vector<unsigned char> bytes;
    size_t n;
    std::string_view expected;
  };
  const Case kCases[] = {
      // Each value 0 to 251 is taken modulo 63: the alphabet's four copies.
      {{0, 9, 10, 35, 36, 61, 62, 63, 125, 126, 251}, 11, "09AZaz-0-0-"},
      // 252 to 255 are skipped, also when a whole draw of bytes is.
      {{252, 1, 253, 254, 255, 2}, 2, "12"},
      {std::vector<unsigned char>(100, 255), 1, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    base::Result<std::string> text = GenerateRandomString(c.n, ScriptedSource(c.bytes));
    ASSERT_TRUE(text.ok()) << text.error.message();
    EXPECT_EQ(text.value, c.expected);
  }
}

TEST(RandomStringTest, FailingSourceGivesNoText) {
  const RandomByteSource failing = [](std::span<unsigned char>) {
    return base::Error::Failure("source failed");
  };
  // The first draw yields three characters, the second fails: no partial text comes back.
  int calls = 0;
  const RandomByteSource failing_later = [&calls](std::span<unsigned char> buffer) {
    if (calls++ > 0) return base::Error::Failure("source failed");
    std::fill(buffer.begin(), buffer.end(), 252);
    for (size_t i = 0; i < 3 && i < buffer.size(); ++i)
      buffer[i] = static_cast<unsigned char>(i + 1);
    return base::Error();
  };
  for (const RandomByteSource& source : {failing, failing_later}) {
    base::Result<std::string> text = GenerateRandomString(8, source);
    EXPECT_FALSE(text.ok());
    EXPECT_EQ(text.error.message(), "source failed");
    EXPECT_EQ(text.value, "");
  }
  EXPECT_EQ(calls, 2);
}

TEST(RandomStringTest, EachPositionOfALinkTokenIsUniform) {
  ASSERT_EQ(links::kTokenAlphabet, kAlphabet);
  constexpr size_t kLength = links::kLinkTokenLength;
  constexpr int kTokens = 200000;
  // The chi-square statistic with 62 degrees of freedom exceeds 155 with probability 6.4e-10, so
  // a sound generator fails no position in practice, while a bias of one draw in 256 per
  // character (plain modulo without redrawing) lands far above it.
  constexpr double kChiSquareBound = 155;
  std::array<std::array<int, 63>, kLength> counts{};
  for (int i = 0; i < kTokens; ++i) {
    base::Result<std::string> token = GenerateRandomString(kLength);
    ASSERT_TRUE(token.ok()) << token.error.message();
    ASSERT_EQ(token.value.size(), kLength);
    for (size_t position = 0; position < kLength; ++position) {
      size_t index = kAlphabet.find(token.value[position]);
      ASSERT_NE(index, std::string_view::npos) << token.value;
      ++counts[position][index];
    }
  }
  const double expected = static_cast<double>(kTokens) / 63;
  for (size_t position = 0; position < kLength; ++position) {
    double chi_square = 0;
    for (int count : counts[position]) {
      chi_square += (count - expected) * (count - expected) / expected;
    }
    EXPECT_LT(chi_square, kChiSquareBound) << "position " << position;
  }
}

}  // namespace

}  // namespace service
