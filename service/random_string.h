// GenerateRandomString draws link tokens: texts of characters chosen independently and
// uniformly from the 63-character token alphabet
// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-".
//
// Random bytes come from the operating system's secure source (getrandom(2)); a byte is mapped
// to a character only when it is below 252, the largest multiple of 63 that fits in a byte, and
// is drawn again otherwise, so that no character is favoured. When the source fails the result
// carries its error and no text at all. Safe to call from any number of threads at once.
#ifndef FRIENDLINK_SERVICE_RANDOM_STRING_H_
#define FRIENDLINK_SERVICE_RANDOM_STRING_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace service {

// Fills the whole buffer with random bytes, or fails.
using RandomByteSource = std::function<base::Error(std::span<unsigned char> buffer)>;

// n characters of the token alphabet, drawn from getrandom(2).
base::Result<std::string> GenerateRandomString(size_t n);

// The same, with the bytes drawn from source.
base::Result<std::string> GenerateRandomString(size_t n, const RandomByteSource& source);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_RANDOM_STRING_H_
