// Row and Column: one row of a statement's result, as a MySQL session reads it.
//
// Plain values, safe to move between threads.
#ifndef FRIENDLINK_MYSQL_ROW_H_
#define FRIENDLINK_MYSQL_ROW_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mysql/date_time.h"

namespace mysql {

// One column of a result row: its name and its value as the server delivered it. Integer
// columns arrive as numbers, date and date-time columns as DateTime when the session reads
// them as points in time, and every other value as its bytes.
struct Column {
  std::string name;
  std::variant<std::monostate, int64_t, uint64_t, std::string, DateTime> value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
};
using Row = std::vector<Column>;

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_ROW_H_
