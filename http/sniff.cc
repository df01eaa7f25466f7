#include "http/sniff.h"

#include <cstdint>
#include <span>

namespace http {
namespace {

using namespace std::literals;

bool IsWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool IsTagTerminatingByte(unsigned char c) { return c == 0x20 || c == 0x3E; }

// A byte pattern: the input matches when, at every position, its byte ANDed with the mask's
// equals the pattern's. An empty mask compares every bit.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool MatchesAt(std::string_view input, size_t offset, std::string_view pattern,
               std::string_view mask = {}) {
  if (offset > input.size() || input.size() - offset < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(input[offset + i]) & m) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

std::string_view MatchTable(std::string_view input, std::span<const Signature> table) {
  for (const Signature& signature : table) {
    if (MatchesAt(input, 0, signature.pattern, signature.mask)) return signature.type;
  }
  return {};
}

size_t SkipWhitespace(std::string_view input) {
  size_t start = 0;
  while (start < input.size() && IsWhitespaceByte(static_cast<unsigned char>(input[start]))) {
    ++start;
  }
  return start;
}

// Tag names are compared without regard to the case of their letters and must be followed by a
// space or ">".
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool StartsWithHTMLTag(std::string_view input, std::string_view tag) {
  if (input.size() <= tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    bool letter = tag[i] >= 'A' && tag[i] <= 'Z';
    if ((letter ? (c & 0xDF) : c) != static_cast<unsigned char>(tag[i])) return false;
  }
  return IsTagTerminatingByte(static_cast<unsigned char>(input[tag.size()]));
}

std::string_view MatchScriptable(std::string_view input) {
  std::string_view content = input.substr(SkipWhitespace(input));
  for (std::string_view tag : kHTMLTags) {
    if (StartsWithHTMLTag(content, tag)) return "text/html; charset=utf-8";
  }
  if (content.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (input.starts_with("%PDF-")) return "application/pdf";
  return {};
}

constexpr Signature kTextAndPostScript[] = {
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

// RIFF and FORM containers: four bytes of name, four of size, four of form type.
constexpr std::string_view kContainerMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00"
     "WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

constexpr Signature kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     kContainerMask, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     kContainerMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     kContainerMask, "audio/wave"},
};

uint32_t BigEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand.
bool IsMP4(std::string_view input) {
  if (input.size() < 12) return false;
  uint32_t box_size = BigEndian32(input);
  if (input.size() < box_size || box_size % 4 != 0) return false;
  if (input.substr(4, 4) != "ftyp") return false;
  if (input.substr(8, 3) == "mp4") return true;
  for (size_t offset = 16; offset < box_size; offset += 4) {
    if (input.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer at input[offset].
size_t VintLength(std::string_view input, size_t offset) {
  unsigned mask = 0x80;
  size_t length = 1;
  while (length < 8 && length < input.size()) {
    if ((static_cast<unsigned char>(input[offset]) & mask) != 0) break;
    mask >>= 1;
    ++length;
  }
  return length;
}

// Whether pattern follows at offset after any number of zero bytes.
bool MatchesPadded(std::string_view input, size_t offset, std::string_view pattern) {
  while (offset < input.size() && input[offset] == '\0') ++offset;
  return MatchesAt(input, offset, pattern);
}

// An EBML document whose DocType element, among its first bytes, says "webm".
bool IsWebM(std::string_view input) {
  if (!input.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  for (size_t offset = 4; offset < input.size() && offset < 38; ++offset) {
    if (!MatchesAt(input, offset, "\x42\x82"sv)) continue;
    offset += 2;
    if (offset >= input.size()) return false;
    offset += VintLength(input, offset);
    if (offset + 4 >= input.size()) return false;
    if (MatchesPadded(input, offset, "webm")) return true;
  }
  return false;
}

// The fields of an MPEG audio frame header that decide the frame's length.
struct MP3Frame {
  unsigned version;
  unsigned bit_rate;
  unsigned sample_rate;
  unsigned padding;
};

// Whether an MPEG-1/2 layer III frame header starts at offset. The header begins with the
// eleven set bits of the frame sync.
bool IsMP3Header(std::string_view input, size_t offset) {
  if (offset > input.size() || input.size() - offset < 4) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(input[offset + i]); };
  if (byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0) return false;
  unsigned layer = (byte(1) & 0x06) >> 1;
  if (layer == 0) return false;
  if ((byte(2) & 0xF0) >> 4 == 15) return false;
  if ((byte(2) & 0x0C) >> 2 == 3) return false;
  return 4 - layer == 3;
}

MP3Frame ParseMP3Frame(std::string_view input, size_t offset) {
  static constexpr unsigned kMP3Rates[] = {0,      32000,  40000,  48000,  56000,
                                           64000,  80000,  96000,  112000, 128000,
                                           160000, 192000, 224000, 256000, 320000};
  static constexpr unsigned kMP25Rates[] = {0,     8000,   16000,  24000,  32000,
                                            40000, 48000,  56000,  64000,  80000,
                                            96000, 112000, 128000, 144000, 160000};
  static constexpr unsigned kSampleRates[] = {44100, 48000, 32000};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(input[offset + i]); };
  MP3Frame frame;
  frame.version = (byte(1) & 0x18) >> 3;
  unsigned bit_rate_index = (byte(2) & 0xF0) >> 4;
  frame.bit_rate =
      (frame.version & 0x01) != 0 ? kMP3Rates[bit_rate_index] : kMP25Rates[bit_rate_index];
  frame.sample_rate = kSampleRates[(byte(2) & 0x0C) >> 2];
  frame.padding = (byte(2) & 0x02) >> 1;
  return frame;
}

size_t MP3FrameSize(const MP3Frame& frame) {
  unsigned scale = frame.version == 1 ? 72 : 144;
  size_t size = frame.bit_rate * scale / frame.sample_rate;
  return frame.padding != 0 ? size + 1 : size;
}

// MPEG audio without an ID3 tag: two consecutive layer III frame headers.
bool IsMP3WithoutID3(std::string_view input) {
  if (!IsMP3Header(input, 0)) return false;
  size_t skipped = MP3FrameSize(ParseMP3Frame(input, 0));
  if (skipped < 4 || skipped > input.size()) return false;
  return IsMP3Header(input, skipped);
}

std::string_view MatchAudioVideo(std::string_view input) {
  std::string_view type = MatchTable(input, kAudioVideo);
  if (!type.empty()) return type;
  if (IsMP4(input)) return "video/mp4";
  if (IsWebM(input)) return "video/webm";
  if (IsMP3WithoutID3(input)) return "audio/mpeg";
  return {};
}

constexpr Signature kFonts[] = {
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
};

std::string_view MatchFont(std::string_view input) {
  // Embedded OpenType: 34 bytes of anything, then the magic "LP".
  if (MatchesAt(input, 34, "LP")) return "application/vnd.ms-fontobject";
  return MatchTable(input, kFonts);
}

// RAR archives begin "Rar!" followed by 1A 07 00 (versions up to 4) or 1A 07 01 00 (version 5).
constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view header = data.substr(0, kSniffLength);
  std::string_view type = MatchScriptable(header);
  if (type.empty()) type = MatchTable(header, kTextAndPostScript);
  if (type.empty()) type = MatchTable(header, kImages);
  if (type.empty()) type = MatchAudioVideo(header);
  if (type.empty()) type = MatchFont(header);
  if (type.empty()) type = MatchTable(header, kArchives);
  if (!type.empty()) return std::string(type);
  for (char c : header) {
    if (IsBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
