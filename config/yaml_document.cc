#include "config/yaml_document.h"

#include <yaml.h>

#include <initializer_list>
#include <map>

namespace config {

namespace {

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Whether text, from position at, holds one or more characters of digits or "_"; the first, where
// first_digit is set, must be a digit. Moves at past them.
bool SkipDigits(std::string_view text, size_t& at, std::string_view digits, bool first_digit) {
  const size_t start = at;
  while (at < text.size() && (digits.find(text[at]) != std::string_view::npos ||
                              (text[at] == '_' && !(first_digit && at == start)))) {
    ++at;
  }
  return at > start;
}

constexpr std::string_view kDecimal = "0123456789";

std::string_view WithoutSign(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return text;
}

// [-+]?(0b[01_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)
bool IsYAMLInteger(std::string_view text) {
  text = WithoutSign(text);
  size_t at = 0;
  if (text.starts_with("0b")) {
    at = 2;
    return SkipDigits(text, at, "01", false) && at == text.size();
  }
  if (text.starts_with("0x")) {
    at = 2;
    return SkipDigits(text, at, "0123456789abcdefABCDEF", false) && at == text.size();
  }
  return SkipDigits(text, at, kDecimal, true) && at == text.size();
}

// [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?, and the infinities and NaNs.
bool IsYAMLFloat(std::string_view text) {
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  text = WithoutSign(text);
  if (IsOneOf(text, {".inf", ".Inf", ".INF"})) return true;
  size_t at = 0;
  if (text.starts_with(".")) {
    at = 1;
    size_t digits = at;
    while (at < text.size() && kDecimal.find(text[at]) != std::string_view::npos) ++at;
    if (at == digits) return false;
  } else {
    if (!SkipDigits(text, at, kDecimal, true)) return false;
    if (at < text.size() && text[at] == '.') {
      ++at;
      SkipDigits(text, at, kDecimal, false);
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    size_t digits = at;
    while (at < text.size() && kDecimal.find(text[at]) != std::string_view::npos) ++at;
    if (at == digits) return false;
  }
  return at == text.size();
}

// The YAML 1.1 type an untagged plain scalar resolves to, as a short tag.
std::string_view ResolvePlainTag(const std::string& text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (IsOneOf(text,
              {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
               "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return "!!bool";
  }
  if (IsYAMLInteger(text)) return "!!int";
  if (IsYAMLFloat(text)) return "!!float";
  return "!!str";
}

// The tag of a scalar in the short form used in type errors: "!!str", "!!int", or a local tag
// as written.
std::string ShortTag(std::string_view tag) {
  if (tag == "!") return "!!str";
  constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kStandardPrefix)) {
    return "!!" + std::string(tag.substr(kStandardPrefix.size()));
  }
  return std::string(tag);
}

// A parser over one text. It stops at the first error, which SyntaxError describes.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~EventReader() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // An event, freed with its holder.
  class Event {
   public:
    Event() = default;
    ~Event() {
      if (filled_) yaml_event_delete(&event_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const yaml_event_t* operator->() const { return &event_; }
    int line() const { return static_cast<int>(event_.start_mark.line) + 1; }

   private:
    friend class EventReader;
    yaml_event_t event_{};
    bool filled_ = false;
  };

  // Reads the next event into event; returns false on an error.
  bool Next(Event& event) {
    if (!ready_ || yaml_parser_parse(&parser_, &event.event_) == 0) return false;
    event.filled_ = true;
    return true;
  }

  // "yaml: line N: PROBLEM", followed by what the parser was reading and from which line.
  base::Error SyntaxError() const {
    if (!ready_) return base::Error::Failure("yaml: cannot create a parser");
    std::string message = "yaml: ";
    // A fault in the encoding is found before any line is counted.
    if (parser_.error != YAML_READER_ERROR) {
      message += "line " + std::to_string(parser_.problem_mark.line + 1) + ": ";
    }
    message += parser_.problem != nullptr ? parser_.problem : "cannot read the document";
    if (parser_.context != nullptr) {
      message += std::string(" (") + parser_.context + " from line " +
                 std::to_string(parser_.context_mark.line + 1) + ")";
    }
    return base::Error::Failure(std::move(message));
  }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

std::string Text(const yaml_char_t* text) {
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::shared_ptr<Node> ScalarNode(const EventReader::Event& event) {
  const auto& scalar = event->data.scalar;
  auto node = std::make_shared<Node>();
  node->line = event.line();
  node->text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
  if (scalar.tag != nullptr) {
    node->tag = ShortTag(Text(scalar.tag));
  } else if (scalar.style == YAML_PLAIN_SCALAR_STYLE) {
    node->tag = ResolvePlainTag(node->text);
  } else {
    node->tag = "!!str";
  }
  return node;
}

// Builds the tree of the stream's first document from the parser's events. An anchor is known
// once its node is complete, so no node can contain itself.
class TreeBuilder {
 public:
  // The root of the first document: null for a stream without one, or an error.
  base::Result<std::shared_ptr<const Node>> Read(std::string_view text) {
    EventReader reader(text);
    for (;;) {
      EventReader::Event event;
      if (!reader.Next(event)) return {nullptr, reader.SyntaxError()};
      switch (event->type) {
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          return {root_, {}};
        case YAML_SCALAR_EVENT:
          Complete(ScalarNode(event), Text(event->data.scalar.anchor));
          break;
        case YAML_ALIAS_EVENT: {
          std::string name = Text(event->data.alias.anchor);
          auto anchored = anchors_.find(name);
          if (anchored == anchors_.end()) {
            return {nullptr, base::Error::Failure("yaml: line " + std::to_string(event.line()) +
                                                  ": unknown anchor '" + name + "' referenced")};
          }
          Complete(anchored->second, "");
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          // The tree is freed recursively, so its depth is bounded.
          if (open_.size() == kMaxDepth) {
            return {nullptr,
                    base::Error::Failure("yaml: line " + std::to_string(event.line()) +
                                         ": exceeded max depth of " + std::to_string(kMaxDepth))};
          }
          Open(event);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          OpenNode done = std::move(open_.back());
          open_.pop_back();
          Complete(std::move(done.node), done.anchor);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct OpenNode {
    std::shared_ptr<Node> node;
    // The node's anchor, empty if it has none.
    std::string anchor;
    // A mapping's key waiting for its value.
    std::shared_ptr<const Node> key;
  };

  void Open(const EventReader::Event& event) {
    auto node = std::make_shared<Node>();
    node->line = event.line();
    std::string anchor;
    if (event->type == YAML_MAPPING_START_EVENT) {
      node->kind = Node::Kind::kMapping;
      anchor = Text(event->data.mapping_start.anchor);
    } else {
      node->kind = Node::Kind::kSequence;
      anchor = Text(event->data.sequence_start.anchor);
    }
    open_.push_back({std::move(node), std::move(anchor), nullptr});
  }

  // Names node by its anchor, if any, and places it in the collection that holds it.
  void Complete(std::shared_ptr<const Node> node, const std::string& anchor) {
    if (!anchor.empty()) anchors_[anchor] = node;
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    OpenNode& parent = open_.back();
    if (parent.node->kind != Node::Kind::kMapping) return;
    if (!parent.key) {
      parent.key = std::move(node);
    } else {
      parent.node->entries.emplace_back(std::move(parent.key), std::move(node));
    }
  }

  std::vector<OpenNode> open_;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> anchors_;
  std::shared_ptr<const Node> root_;
};

}  // namespace

base::Result<std::shared_ptr<const Node>> ReadYAMLDocument(std::string_view text) {
  return TreeBuilder().Read(text);
}

std::string Described(const Node& node) {
  if (node.kind == Node::Kind::kMapping) return "a mapping";
  if (node.kind == Node::Kind::kSequence) return "a list";
  std::string value = node.text;
  if (value.size() > 10) value = value.substr(0, 7) + "...";
  value = "`" + value + "`";
  constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"!!str", "text"},
      {"!!int", "integer"},
      {"!!float", "floating-point number"},
      {"!!bool", "boolean"},
  };
  for (const auto& [tag, kind] : kKinds) {
    if (node.tag == tag) return "the " + std::string(kind) + " " + value;
  }
  return "the value " + value + " tagged " + node.tag;
}

}  // namespace config
