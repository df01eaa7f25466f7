#include "links/user_json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json_field.h"
#include "base/json_writer.h"

namespace links {

namespace {

// The record's JSON keys, in field order.
constexpr std::string_view kUserKeys[] = {"id", "created_at", "discord_id", "friend_code"};
constexpr size_t kIdField = 0;
// The text fields, by their index in kUserKeys.
constexpr std::string user::*kTextFields[] = {nullptr, &user::CreatedAt, &user::DiscordId,
                                              &user::FriendCode};

// Numbers arrive as their text, so that the exact form of "id" can be checked; the iterative
// reader bounds its stack however deep the nesting.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// The bytes of one written record besides its three texts: the braces, the quoted keys, colons
// and quotation marks, an id of up to 20 characters and the comma after it.
constexpr size_t kRecordFrameBytes = [] {
  size_t bytes = 2 + 20 + 1;                                       // {}, the id, the comma
  for (std::string_view key : kUserKeys) bytes += key.size() + 3;  // "key":
  return bytes + 2 * 3 + 3;  // the texts' quotation marks, the commas between members
}();

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// A value of the wrong type as an error names it: numbers and booleans with their text, shortened,
// the others by their kind alone (a string's text may span lines once unescaped).
std::string Described(Kind kind, std::string_view text) {
  std::string shown(text.substr(0, 24));
  if (text.size() > shown.size()) shown.replace(21, 3, "...");
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "the boolean `" + shown + "`";
    case Kind::kNumber:
      return "the number `" + shown + "`";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "a value";
}

// The value of a number written as an integer within the signed 64-bit range.
std::optional<int64_t> ParseInteger(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Receives the reader's events for one JSON text and builds the request list. It stops the reader
// only when the list grows beyond max_elements, so that otherwise the whole text is checked for
// well-formedness; the first type mismatch is kept for the end, with the offset in text where the
// mismatched value begins. text is what stream reads.
class UserListDecoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, UserListDecoder> {
 public:
  UserListDecoder(std::string_view text, const rapidjson::MemoryStream& stream, size_t max_elements)
      : text_(text), stream_(stream), max_elements_(max_elements) {
    // Each element takes at least two bytes and a separator, so the list is not moved as it
    // grows.
    users_.reserve(std::min(max_elements, text.size() / 3));
  }

  bool Null() { return Scalar(Kind::kNull, {}); }
  bool Bool(bool value) { return Scalar(Kind::kBool, value ? "true" : "false"); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::kNumber, {text, length});
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::kString, {text, length});
  }
  bool StartObject() { return StartContainer(Kind::kObject); }
  bool StartArray() { return StartContainer(Kind::kArray); }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    AfterToken();
    if (skip_depth_ > 0) return true;
    field_ = base::FindJSONField({name, length}, kUserKeys);
    place_ = Place::kMemberValue;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  std::vector<user>& users() { return users_; }
  const std::optional<std::string>& mismatch() const { return mismatch_; }
  bool too_long() const { return too_long_; }

 private:
  // Where the next event belongs.
  enum class Place {
    kTop,          // the top-level value
    kList,         // an element of the list, or its end
    kElement,      // a member name of an element, or the element's end
    kMemberValue,  // the value of the member just named
    kDone,         // after the top-level value
  };

  // The reader reports a scalar or a key with the stream just past it, and a bracket with the
  // stream on it. A scalar begins at the first byte after the token before it that is neither
  // whitespace nor a separator.
  void AfterToken() {
    value_from_ = token_end_;
    token_end_ = stream_.Tell();
  }
  void AtBracket() {
    value_from_ = stream_.Tell();
    token_end_ = value_from_ + 1;
  }
  size_t ValueStart() const {
    const size_t start = text_.find_first_not_of(" \t\n\r,:", value_from_);
    return start == std::string_view::npos ? text_.size() : start;
  }

  bool Scalar(Kind kind, std::string_view text) {
    AfterToken();
    if (skip_depth_ > 0) return true;
    switch (place_) {
      case Place::kTop:
        if (kind != Kind::kNull) NoteListMismatch(Described(kind, text));
        place_ = Place::kDone;
        break;
      case Place::kList:
        if (!BeginElement()) return false;
        if (kind == Kind::kNull) {
          users_.emplace_back();
        } else {
          NoteElementMismatch(Described(kind, text));
        }
        break;
      case Place::kMemberValue:
        if (field_) DecodeField(*field_, kind, text);
        place_ = Place::kElement;
        break;
      case Place::kElement:
      case Place::kDone:
        break;
    }
    return true;
  }

  bool StartContainer(Kind kind) {
    AtBracket();
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (place_) {
      case Place::kTop:
        if (kind == Kind::kArray) {
          place_ = Place::kList;
          return true;
        }
        NoteListMismatch(Described(kind, {}));
        place_ = Place::kDone;
        break;
      case Place::kList:
        if (!BeginElement()) return false;
        if (kind == Kind::kObject) {
          users_.emplace_back();
          place_ = Place::kElement;
          return true;
        }
        NoteElementMismatch(Described(kind, {}));
        break;
      case Place::kMemberValue:
        if (field_) NoteFieldMismatch(*field_, Described(kind, {}));
        place_ = Place::kElement;
        break;
      case Place::kElement:
      case Place::kDone:
        break;
    }
    // The container is not decoded: its events up to its end are passed over.
    skip_depth_ = 1;
    return true;
  }

  // Counts an element of the list; false once there are more than max_elements.
  bool BeginElement() {
    too_long_ = ++elements_ > max_elements_;
    return !too_long_;
  }

  bool EndContainer() {
    AtBracket();
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    place_ = place_ == Place::kElement ? Place::kList : Place::kDone;
    return true;
  }

  void DecodeField(size_t field, Kind kind, std::string_view text) {
    if (kind == Kind::kNull) return;
    user& record = users_.back();
    if (field == kIdField) {
      std::optional<int64_t> id;
      if (kind == Kind::kNumber) id = ParseInteger(text);
      if (id) {
        record.Id = *id;
      } else {
        NoteFieldMismatch(field, Described(kind, text));
      }
      return;
    }
    if (kind == Kind::kString) {
      record.*kTextFields[field] = text;
    } else {
      NoteFieldMismatch(field, Described(kind, text));
    }
  }

  void NoteListMismatch(const std::string& found) {
    NoteMismatch(found, "an array of user records is expected at the top level");
  }
  void NoteElementMismatch(const std::string& found) {
    NoteMismatch(found, "a user record, an object, is expected");
  }
  void NoteFieldMismatch(size_t field, const std::string& found) {
    const std::string_view expected =
        field == kIdField ? "an integer in the signed 64-bit range" : "a string";
    NoteMismatch(found,
                 std::string(expected) + " is expected for " + std::string(kUserKeys[field]));
  }
  // Keeps the first mismatch as "json: offset N: FOUND where EXPECTED".
  void NoteMismatch(const std::string& found, const std::string& expected) {
    if (mismatch_) return;
    mismatch_ =
        "json: offset " + std::to_string(ValueStart()) + ": " + found + " where " + expected;
  }

  const std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  // Where the current value's search begins, and the offset just past the last token reported.
  size_t value_from_ = 0;
  size_t token_end_ = 0;
  const size_t max_elements_;
  size_t elements_ = 0;
  bool too_long_ = false;
  std::vector<user> users_;
  Place place_ = Place::kTop;
  // Open containers inside a value that is passed over.
  int skip_depth_ = 0;
  // The field of the member just named, if it names one.
  std::optional<size_t> field_;
  std::optional<std::string> mismatch_;
};

std::string SyntaxError(size_t offset, std::string_view what) {
  return "json: syntax error at offset " + std::to_string(offset) + ": " + std::string(what);
}

// What is wrong where the reader stopped.
std::string_view Describe(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "the body holds no JSON value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "more text after the end of the JSON value";
    case rapidjson::kParseErrorValueInvalid:
      return "a JSON value is expected";
    case rapidjson::kParseErrorObjectMissName:
      return "a member name in double quotes is expected";
    case rapidjson::kParseErrorObjectMissColon:
      return "a colon is expected after the member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "a comma or '}' is expected after the member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "a comma or ']' is expected after the element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "four hexadecimal digits are expected after \\u";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "a \\u escape of a high surrogate without its low half";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "an unknown escape or a control character in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "a string without its closing quotation mark";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in a string";
    case rapidjson::kParseErrorNumberTooBig:
      return "a number too large to hold, beyond about 1.8e308";
    case rapidjson::kParseErrorNumberMissFraction:
      return "digits are expected after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "digits are expected in the exponent";
    case rapidjson::kParseErrorNone:
    case rapidjson::kParseErrorTermination:
    case rapidjson::kParseErrorUnspecificSyntaxError:
      break;
  }
  return "malformed JSON";
}

}  // namespace

base::Result<std::vector<user>> ReadUserList(std::string_view body, size_t max_elements) {
  // The reader takes a NUL byte for the end of its input. A NUL is never valid JSON, so the text
  // is read up to the first one, and the NUL itself is the error when nothing before it is.
  const size_t nul = body.find('\0');
  const std::string_view text = body.substr(0, nul);

  rapidjson::MemoryStream stream(text.data(), text.size());
  UserListDecoder decoder(text, stream, max_elements);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, decoder);
  if (decoder.too_long()) {
    return {{},
            base::Error::TooLarge("json: the list has more than " + std::to_string(max_elements) +
                                  " elements")};
  }
  const bool ran_out = parsed.IsError() && parsed.Offset() >= text.size();

  if (nul != std::string_view::npos && (!parsed.IsError() || ran_out)) {
    return {{}, base::Error::Failure(SyntaxError(nul, "a NUL byte, which JSON never allows"))};
  }
  if (ran_out && parsed.Code() != rapidjson::kParseErrorDocumentEmpty) {
    return {{},
            base::Error::Failure(SyntaxError(text.size(), "the body ends inside its JSON value"))};
  }
  if (parsed.IsError()) {
    return {{}, base::Error::Failure(SyntaxError(parsed.Offset(), Describe(parsed.Code())))};
  }
  if (decoder.mismatch()) return {{}, base::Error::Failure(*decoder.mismatch())};
  return {std::move(decoder.users()), base::Error()};
}

std::string WriteUserList(const std::vector<user>& users) {
  if (users.empty()) return "null\n";
  // What comes before each member's value: the record's opening brace or the comma after the
  // member before, and the quoted key with its colon. The keys are plain ASCII, so quoting them
  // is all that escaping would do.
  static const std::array<std::string, std::size(kUserKeys)> kMemberOpenings = [] {
    std::array<std::string, std::size(kUserKeys)> openings;
    for (size_t field = 0; field < std::size(kUserKeys); ++field) {
      openings[field] = (field == 0 ? "{\"" : ",\"") + std::string(kUserKeys[field]) + "\":";
    }
    return openings;
  }();
  // Room for every record unescaped, and for the brackets and the newline.
  size_t bytes = 3;
  for (const user& record : users) {
    bytes += kRecordFrameBytes + record.CreatedAt.size() + record.DiscordId.size() +
             record.FriendCode.size();
  }
  std::string text;
  text.reserve(bytes);
  text.push_back('[');
  for (const user& record : users) {
    if (&record != &users.front()) text.push_back(',');
    text += kMemberOpenings[kIdField];
    char id[24];
    text.append(id, std::to_chars(id, id + sizeof id, record.Id).ptr);
    for (size_t field = kIdField + 1; field < std::size(kUserKeys); ++field) {
      text += kMemberOpenings[field];
      base::AppendJSONString(text, record.*kTextFields[field]);
    }
    text.push_back('}');
  }
  text += "]\n";
  return text;
}

}  // namespace links
