// Rows, Row and Column: the rows of a statement's result, as a MySQL session reads them.
//
// Rows holds a result: the names of its columns, once, and the values of every row side by side,
// so that a row costs no memory of its own beyond its values. Row is a view of one row of a Rows,
// valid while the Rows stays where it is and gets no further rows. Rows is a plain value, safe to
// move between threads.
#ifndef FRIENDLINK_MYSQL_ROW_H_
#define FRIENDLINK_MYSQL_ROW_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mysql/date_time.h"

namespace mysql {

// One column's value in a result row, as the server delivered it. Integer columns arrive as
// numbers, date and date-time columns as DateTime when the session reads them as points in
// time, and every other value as its bytes.
struct Column {
  std::variant<std::monostate, int64_t, uint64_t, std::string, DateTime> value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
};

// One row: its columns in the order of the statement's select list, and their names.
class Row {
 public:
  Row(std::span<Column> columns, const std::vector<std::string>& names)
      : columns_(columns), names_(&names) {}

  size_t size() const { return columns_.size(); }
  Column& operator[](size_t index) { return columns_[index]; }
  const Column& operator[](size_t index) const { return columns_[index]; }
  std::string_view name(size_t index) const { return (*names_)[index]; }

  Column* begin() { return columns_.data(); }
  Column* end() { return columns_.data() + columns_.size(); }
  const Column* begin() const { return columns_.data(); }
  const Column* end() const { return columns_.data() + columns_.size(); }

 private:
  std::span<Column> columns_;
  const std::vector<std::string>* names_;
};

// The rows of one result, in order.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::vector<std::string> names) : names_(std::move(names)) {}

  // The number of rows.
  size_t size() const { return names_.empty() ? 0 : columns_.size() / names_.size(); }
  bool empty() const { return columns_.empty(); }
  Row operator[](size_t index) {
    return Row(std::span(columns_).subspan(index * names_.size(), names_.size()), names_);
  }

  // Adds a row of NULL columns at the end and gives it; earlier Row views may no longer hold.
  Row Append() {
    columns_.resize(columns_.size() + names_.size());
    return (*this)[size() - 1];
  }

 private:
  std::vector<std::string> names_;
  std::vector<Column> columns_;
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_ROW_H_
