#include "service/user_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cctype>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json_field.h"
#include "base/json_writer.h"

namespace service {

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

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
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
// well-formedness; the first type mismatch is kept for the end.
class UserListDecoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, UserListDecoder> {
 public:
  explicit UserListDecoder(size_t max_elements) : max_elements_(max_elements) {}

  bool Null() { return Scalar(Kind::kNull, {}); }
  bool Bool(bool) { return Scalar(Kind::kBool, {}); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::kNumber, {text, length});
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(Kind::kString, {text, length});
  }
  bool StartObject() { return StartContainer(Kind::kObject); }
  bool StartArray() { return StartContainer(Kind::kArray); }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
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

  bool Scalar(Kind kind, std::string_view text) {
    if (skip_depth_ > 0) return true;
    switch (place_) {
      case Place::kTop:
        if (kind != Kind::kNull) NoteListMismatch(kind);
        place_ = Place::kDone;
        break;
      case Place::kList:
        if (!BeginElement()) return false;
        if (kind == Kind::kNull) {
          users_.emplace_back();
        } else {
          NoteElementMismatch(kind);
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
        NoteListMismatch(kind);
        place_ = Place::kDone;
        break;
      case Place::kList:
        if (!BeginElement()) return false;
        if (kind == Kind::kObject) {
          users_.emplace_back();
          place_ = Place::kElement;
          return true;
        }
        NoteElementMismatch(kind);
        break;
      case Place::kMemberValue:
        if (field_) NoteFieldMismatch(*field_, KindName(kind));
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
        NoteFieldMismatch(field,
                          kind == Kind::kNumber ? "number " + std::string(text) : KindName(kind));
      }
      return;
    }
    if (kind == Kind::kString) {
      record.*kTextFields[field] = text;
    } else {
      NoteFieldMismatch(field, KindName(kind));
    }
  }

  void NoteListMismatch(Kind kind) {
    NoteMismatch("json: cannot unmarshal " + KindName(kind) + " into a list of user");
  }
  void NoteElementMismatch(Kind kind) {
    NoteMismatch("json: cannot unmarshal " + KindName(kind) + " into user");
  }
  void NoteFieldMismatch(size_t field, const std::string& what) {
    std::string type = field == kIdField ? "int64" : "string";
    NoteMismatch("json: cannot unmarshal " + what + " into field " + std::string(kUserKeys[field]) +
                 " of type " + type);
  }
  void NoteMismatch(std::string message) {
    if (!mismatch_) mismatch_ = std::move(message);
  }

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

// The reader's description, written as the tail of a sentence.
std::string Describe(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

base::Result<std::vector<user>> ReadUserList(std::string_view body, size_t max_elements) {
  // The reader takes a NUL byte for the end of its input. A NUL is never valid JSON, so the text
  // is read up to the first one, and the NUL itself is the error when nothing before it is.
  const size_t nul = body.find('\0');
  const std::string_view text = body.substr(0, nul);

  UserListDecoder decoder(max_elements);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, decoder);
  if (decoder.too_long()) {
    return {{},
            base::Error::TooLarge("json: list of user longer than " + std::to_string(max_elements) +
                                  " elements")};
  }
  const bool ran_out = parsed.IsError() && parsed.Offset() >= text.size();

  if (nul != std::string_view::npos && (!parsed.IsError() || ran_out)) {
    return {{}, base::Error::Failure(SyntaxError(nul, "invalid character NUL"))};
  }
  if (ran_out) return {{}, base::Error::Failure("unexpected end of JSON input")};
  if (parsed.IsError()) {
    return {{}, base::Error::Failure(SyntaxError(parsed.Offset(), Describe(parsed.Code())))};
  }
  if (decoder.mismatch()) return {{}, base::Error::Failure(*decoder.mismatch())};
  return {std::move(decoder.users()), base::Error()};
}

std::string WriteUserList(const std::vector<user>& users) {
  if (users.empty()) return "null\n";
  base::JSONWriter json;
  json.BeginArray();
  for (const user& record : users) {
    json.BeginObject();
    json.Key(kUserKeys[0]);
    json.Int(record.Id);
    for (size_t field = 1; field < std::size(kUserKeys); ++field) {
      json.Key(kUserKeys[field]);
      json.String(record.*kTextFields[field]);
    }
    json.EndObject();
  }
  json.EndArray();
  return json.text() + "\n";
}

}  // namespace service
