#include "friendcode/friendcode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string_view>

namespace {

using friendcode::Encode;
using friendcode::detail::Base32Groups;
using friendcode::detail::FullCode;
using friendcode::detail::HashAccountId;
using friendcode::detail::JoinHalves;

struct WorkedExample {
  uint64_t steam_id;
  uint32_t hash;
  uint64_t r;  // the 40 bits that Base32Groups writes
  std::string_view raw_code;
  std::string_view friend_code;
};

constexpr WorkedExample kWorkedExamples[] = {
    {76561197960265729, 0x50AEFE2E, 0x1042100400, "AAAA-AJJJS-ABAA", "AJJJS-ABAA"},
    {76561197960265730, 0x37568591, 0x2800008001, "AAAA-AWAAA-AADA", "AWAAA-AADA"},
    {76561198000000000, 0x4801EE0D, 0x8329E2880, "AAAA-AEJG8-ELAJ", "AEJG8-ELAJ"},
    {76561197960265728, 0xBE958DAF, 0x842100401, "AAAA-AEJJS-ABCA", "AEJJS-ABCA"},
    {76561202255233023, 0xA77868B1, 0xFFBDEFFFDF, "AAAA-S9ZZR-999P", "S9ZZR-999P"},
};

TEST(FriendCodeTest, WorkedExamples) {
  for (const WorkedExample& example : kWorkedExamples) {
    SCOPED_TRACE(example.steam_id);
    base::Result<uint32_t> hash = HashAccountId(example.steam_id);
    ASSERT_TRUE(hash.ok()) << hash.error.message();
    EXPECT_EQ(hash.value, example.hash);
    EXPECT_EQ(Base32Groups(example.r), example.raw_code);
    EXPECT_EQ(FullCode(example.steam_id), example.raw_code);
    EXPECT_EQ(Encode(example.steam_id), example.friend_code);
  }
}

TEST(FriendCodeTest, JoinHalvesPutsHighAboveLow) {
  EXPECT_EQ(JoinHalves(0, 0), 0u);
  EXPECT_EQ(JoinHalves(0x12345678, 0x9ABCDEF0), 0x123456789ABCDEF0u);
  EXPECT_EQ(JoinHalves(0xFFFFFFFF, 0), 0xFFFFFFFF00000000u);
  EXPECT_EQ(JoinHalves(0, 0xFFFFFFFF), 0xFFFFFFFFu);
}

TEST(FriendCodeTest, Base32GroupsTakeFiveBitsFromTheSwappedBytes) {
  // The swap puts the input's top byte lowest: 0x1F there is digit 0, "9". Bit 0 of the input
  // becomes bit 56 of the swapped value, the second bit of digit 11 (bits 55 to 59): "C".
  EXPECT_EQ(Base32Groups(0x1F00000000000000), "9AAA-AAAAA-AAAA");
  EXPECT_EQ(Base32Groups(1), "AAAA-AAAAA-AACA");
  // Digit 12 holds only bits 60 to 63: at most the 16th alphabet character, "R".
  EXPECT_EQ(Base32Groups(0xF0), "AAAA-AAAAA-AAAR");
  EXPECT_EQ(Base32Groups(~uint64_t{0}), "9999-99999-999R");
}

TEST(FriendCodeTest, HighBitsAreIgnored) {
  const std::pair<uint64_t, uint64_t> kSameAccount[] = {
      {1, 76561197960265729},
      {4294967295, 76561202255233023},
      {0, 0xFFFFFFFF00000000},
      {39734272, uint64_t{0x01100001} << 32 | 39734272},
  };
  for (const auto& [low, high] : kSameAccount) {
    SCOPED_TRACE(high);
    EXPECT_EQ(FullCode(low), FullCode(high));
    EXPECT_EQ(Encode(low), Encode(high));
  }
}

TEST(FriendCodeTest, CodesHaveTheirShape) {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // A spread of account IDs: a fixed linear congruential sequence plus the extremes.
  uint64_t id = 76561197960265728;
  for (int i = 0; i < 2000; ++i) {
    id = id * 6364136223846793005 + 1442695040888963407;
    const std::string raw = FullCode(id);
    const std::string code = Encode(id);
    SCOPED_TRACE(id);
    ASSERT_EQ(raw.size(), 15u);
    EXPECT_EQ(raw.substr(0, 5), "AAAA-");
    EXPECT_EQ(raw[10], '-');
    ASSERT_EQ(code, raw.substr(5));
    EXPECT_EQ(code[5], '-');
    EXPECT_TRUE(code[0] == 'A' || code[0] == 'S') << code;
    for (size_t position : {0, 1, 2, 3, 4, 6, 7, 8, 9}) {
      EXPECT_NE(kAlphabet.find(code[position]), std::string_view::npos) << code;
    }
  }
}

// Restores OpenSSL's default fetch properties when the test ends, however it ends.
class DigestUnavailable {
 public:
  DigestUnavailable() { ok_ = EVP_set_default_properties(nullptr, "fips=yes") == 1; }
  ~DigestUnavailable() { EVP_set_default_properties(nullptr, ""); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TEST(FriendCodeTest, FailingDigestGivesEmptyCode) {
  DigestUnavailable unavailable;
  ASSERT_TRUE(unavailable.ok());
  // Without a FIPS provider loaded, no MD5 implementation matches the properties.
  base::Result<uint32_t> hash = HashAccountId(1);
  EXPECT_FALSE(hash.ok());
  EXPECT_EQ(hash.value, 0u);
  EXPECT_FALSE(hash.error.message().empty());
  EXPECT_EQ(FullCode(1), "");
  EXPECT_EQ(Encode(1), "");
}

}  // namespace
