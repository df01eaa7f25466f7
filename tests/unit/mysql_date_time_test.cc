#include "mysql/date_time.h"

#include <gtest/gtest.h>

#include <string>

namespace mysql {

namespace {

TEST(FormatRfc3339Test, Forms) {
  struct Case {
    DateTime value;
    std::string text;
  };
  const Case cases[] = {
      {{2023, 4, 5, 6, 7, 8, 0}, "2023-04-05T06:07:08Z"},
      {{2023, 4, 5, 6, 7, 8, 250000}, "2023-04-05T06:07:08.25Z"},
      {{2023, 4, 5, 6, 7, 8, 1}, "2023-04-05T06:07:08.000001Z"},
      {{2023, 4, 5, 6, 7, 8, 999999}, "2023-04-05T06:07:08.999999Z"},
      {{2023, 4, 5, 0, 0, 0, 0}, "2023-04-05T00:00:00Z"},
      {{0, 0, 0, 0, 0, 0, 0}, "0001-01-01T00:00:00Z"},
      {{1, 1, 1, 23, 59, 59, 0}, "0001-01-01T23:59:59Z"},
      {{999, 1, 2, 3, 4, 5, 120}, "0999-01-02T03:04:05.00012Z"},
      {{9999, 12, 31, 23, 59, 59, 500000}, "9999-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(c.value), c.text);
}

}  // namespace

}  // namespace mysql
