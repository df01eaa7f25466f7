#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using std::chrono::nanoseconds;

TEST(ParseDurationTest, Values) {
  struct Case {
    std::string text;
    int64_t nanoseconds;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"30m", 1'800'000'000'000},
      {"2h", 7'200'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"30m1h", 5'400'000'000'000},
      {"1h1h", 7'200'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"90s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\xc2\xb5s", 1'000},
      {"1\xce\xbcs", 1'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"-1m30s", -90'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1.000000001s", 1'000'000'001},
      // Digits beyond a nanosecond, and beyond what 64 bits hold, are dropped.
      {"1.0000000019s", 1'000'000'001},
      {"0.100000000000000000000000000000000000000001h", 360'000'000'000},
      {"007s", 7'000'000'000},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<nanoseconds> parsed = base::ParseDuration(c.text);
    EXPECT_TRUE(parsed.ok()) << parsed.error.message();
    EXPECT_EQ(parsed.value.count(), c.nanoseconds);
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"+-5s", "invalid duration \"+-5s\""},
      {"30", "missing unit in duration \"30\""},
      {"00", "missing unit in duration \"00\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1H", "unknown unit \"H\" in duration \"1H\""},
      {"1 h", "unknown unit \" h\" in duration \"1 h\""},
      {"1h ", "unknown unit \"h \" in duration \"1h \""},
      {"1e3s", "unknown unit \"e\" in duration \"1e3s\""},
      {"1sec", "unknown unit \"sec\" in duration \"1sec\""},
      {" 1s", "invalid duration \" 1s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"-.s", "invalid duration \"-.s\""},
      {"1..5s", "missing unit in duration \"1..5s\""},
      {"1.5.5s", "missing unit in duration \"1.5.5s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"2562047h48m", "invalid duration \"2562047h48m\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"1\n", "unknown unit \"\\n\" in duration \"1\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<nanoseconds> parsed = base::ParseDuration(c.text);
    EXPECT_EQ(parsed.error.message(), c.error);
    EXPECT_EQ(parsed.value.count(), 0);
  }
}

}  // namespace
