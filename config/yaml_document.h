// The tree of a YAML document, read with libyaml, for decoders that map it onto values of their
// own and word their type errors with Described.
//
// ReadYAMLDocument reads the first document of a stream; later documents are not read. A scalar
// keeps its text, escapes resolved, and a short tag: a tag written on it, "!" and the standard
// prefix "tag:yaml.org,2002:" shortened to "!!str" and "!!..."; an untagged plain scalar the YAML
// 1.1 type it resolves to ("!!null" for empty, "~" and the null words, "!!bool" for the boolean
// words such as yes, off and True, "!!int" for decimal, 0b and 0x integers with "_" between
// digits, "!!float", else "!!str"); a quoted or block scalar "!!str". A mapping keeps its entries
// in document order, duplicates included. An alias shares the node of its anchor, which is known
// once its node is complete, so that no node contains itself.
//
// A syntax error reads "yaml: line N: <reason>", followed by what was being read and from which
// line, as in "(while scanning a quoted scalar from line 2)"; one in the text's encoding reads
// "yaml: <reason>". An alias to an anchor not defined before it reads "yaml: line N: unknown
// anchor 'NAME' referenced", and collections nested more than kMaxDepth deep "yaml: line N:
// exceeded max depth of 1000".
//
// Pure functions, safe to call from any thread; the nodes, once read, are never changed.
#ifndef FRIENDLINK_CONFIG_YAML_DOCUMENT_H_
#define FRIENDLINK_CONFIG_YAML_DOCUMENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace config {

// A node of the document, as much of it as decoding needs. Sequences keep no items: a list is
// never a value the service's configuration can take.
struct Node {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  // The line the node starts on, counted from 1.
  int line = 0;
  // A scalar's text, escapes resolved, and its short tag; a null is a scalar tagged "!!null".
  std::string text;
  std::string tag;
  // A mapping's entries in document order, duplicates included; an alias shares its node.
  std::vector<std::pair<std::shared_ptr<const Node>, std::shared_ptr<const Node>>> entries;

  bool IsNull() const { return kind == Kind::kScalar && tag == "!!null"; }
};

// The deepest nesting of collections accepted.
inline constexpr size_t kMaxDepth = 1000;

// The root of the stream's first document: null for a stream without one, or a syntax error.
base::Result<std::shared_ptr<const Node>> ReadYAMLDocument(std::string_view text);

// The value a type error found: its kind ("a mapping", "a list"), or a scalar's kind and text,
// shortened to 10 characters, as in "the integer `8383`" or "the value `x` tagged !local".
std::string Described(const Node& node);

}  // namespace config

#endif  // FRIENDLINK_CONFIG_YAML_DOCUMENT_H_
