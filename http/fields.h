// Fields: the header fields of a request, in the order they were received.
//
// Each field keeps its name as the client wrote it and its value as the parser gave it (without
// the white space around it, folded lines joined by spaces). Lookup by name ignores ASCII letter
// case, as field names do. Fields of the same name stay separate, in order; Values gives them
// all. There is no limit on the size of a name or value: the request parser bounds the whole.
//
// A plain value, not thread-safe. The views it returns stay valid until the next Add or its
// destruction.
#ifndef FRIENDLINK_HTTP_FIELDS_H_
#define FRIENDLINK_HTTP_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Fields {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // Appends a field after those already held.
  void Add(std::string_view name, std::string_view value);

  // The value of the first field called name, or empty text when there is none.
  std::string_view Get(std::string_view name) const;
  // The values of every field called name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // The number of fields called name.
  size_t Count(std::string_view name) const;

  // Every field, in order.
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_FIELDS_H_
