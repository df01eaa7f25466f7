// ReadWholeFile reads a file into memory, for the files the service loads once at start: the
// configuration, the files that hold single settings, the page template.
//
// An error text names the step that failed and the path, followed by the system's reason in lower
// case: "open ./config.yaml: no such file or directory", "read /etc: is a directory", or, for a
// file over the limit, "read PATH: longer than N bytes". A file is read in one go and closed
// before the call returns; safe from any thread.
#ifndef FRIENDLINK_BASE_FILE_H_
#define FRIENDLINK_BASE_FILE_H_

#include <cstddef>
#include <limits>
#include <string>

#include "base/result.h"

namespace base {

// The content of the file at path, of at most limit bytes.
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t limit = std::numeric_limits<size_t>::max());

}  // namespace base

#endif  // FRIENDLINK_BASE_FILE_H_
