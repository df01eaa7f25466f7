#include "mysql/date_time.h"

#include <charconv>

namespace mysql {

namespace {

// Appends value in decimal, padded with zeros after any sign to width characters, as printf's
// "%0*d" does.
void AppendPadded(std::string& out, int value, int width) {
  char digits[16];
  char* first = digits;
  if (value < 0) {
    out.push_back('-');
    --width;
  }
  const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
  const std::to_chars_result written = std::to_chars(first, digits + sizeof digits, magnitude);
  const int length = static_cast<int>(written.ptr - first);
  if (length < width) out.append(static_cast<size_t>(width - length), '0');
  out.append(first, written.ptr);
}

}  // namespace

std::string FormatRfc3339(const DateTime& value) {
  if (value.year == 0 && value.month == 0 && value.day == 0 && value.hour == 0 &&
      value.minute == 0 && value.second == 0 && value.microsecond == 0) {
    return "0001-01-01T00:00:00Z";
  }
  std::string formatted;
  formatted.reserve(32);
  AppendPadded(formatted, value.year, 4);
  formatted.push_back('-');
  AppendPadded(formatted, value.month, 2);
  formatted.push_back('-');
  AppendPadded(formatted, value.day, 2);
  formatted.push_back('T');
  AppendPadded(formatted, value.hour, 2);
  formatted.push_back(':');
  AppendPadded(formatted, value.minute, 2);
  formatted.push_back(':');
  AppendPadded(formatted, value.second, 2);
  if (value.microsecond != 0) {
    // Six digits of the fraction, without its trailing zeros.
    unsigned fraction = value.microsecond % 1000000;
    int digits = 6;
    while (fraction % 10 == 0 && digits > 0) {
      fraction /= 10;
      --digits;
    }
    formatted.push_back('.');
    if (digits > 0) AppendPadded(formatted, static_cast<int>(fraction), digits);
  }
  formatted.push_back('Z');
  return formatted;
}

}  // namespace mysql
