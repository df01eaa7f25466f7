#include <gtest/gtest.h>

#include <string>

#include "http/sniff.h"

namespace {

using namespace std::literals;

struct SniffCase {
  const char* name;
  std::string data;
  const char* type;
};

std::string Repeat(char c, size_t count) { return std::string(count, c); }

// An MPEG-1 layer III frame header: 128 kbit/s at 44100 Hz, so frames are 417 bytes long.
const std::string kMP3Frame = "\xFF\xFB\x90\x64"s;

std::string TwoMP3Frames() {
  std::string data = kMP3Frame;
  data.resize(417, '\0');
  return data + kMP3Frame;
}

// UTF-8 text with a three-byte character at offsets 1 and 210: read without the frame sync,
// these would pass for two MPEG frame headers.
std::string TextWithEuroSigns() {
  std::string data = "a\xE2\x82\xAC";
  data.resize(209, 'x');
  return data + "a\xE2\x82\xAC and more text";
}

const SniffCase kCases[] = {
    {"Empty", "", "text/plain; charset=utf-8"},
    {"PlainText", "Hello, world", "text/plain; charset=utf-8"},
    {"JSON", "[{\"id\":1,\"discord_id\":\"x\"}]\n", "text/plain; charset=utf-8"},
    {"JSONString", "\"abcdefgh\"\n", "text/plain; charset=utf-8"},
    {"TextWithEscapeAndFormFeed", "red \x1B[31m\x0C", "text/plain; charset=utf-8"},
    {"UTF8Text", TextWithEuroSigns(), "text/plain; charset=utf-8"},
    {"BinaryByte", "abc\x01", "application/octet-stream"},
    {"NulByte", "abc\0def"s, "application/octet-stream"},
    {"BinaryByteAfter512", Repeat('a', 512) + "\x01", "text/plain; charset=utf-8"},
    {"BinaryByteAt511", Repeat('a', 511) + "\x01", "application/octet-stream"},

    {"Doctype", "<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
    {"DoctypeLowerCase", "<!doctype html>", "text/html; charset=utf-8"},
    {"HTMLAfterWhitespace", " \t\r\n\x0C<html>", "text/html; charset=utf-8"},
    {"HTMLMixedCase", "<HtMl lang=en>", "text/html; charset=utf-8"},
    {"HTMLWithoutTerminator", "<html", "text/plain; charset=utf-8"},
    {"HTMLLongerTagName", "<htmlx>", "text/plain; charset=utf-8"},
    {"Head", "<head>", "text/html; charset=utf-8"},
    {"Script", "<script>", "text/html; charset=utf-8"},
    {"Iframe", "<iframe src=x>", "text/html; charset=utf-8"},
    {"H1", "<h1>", "text/html; charset=utf-8"},
    {"H2IsNotListed", "<h2>", "text/plain; charset=utf-8"},
    {"Div", "<div>", "text/html; charset=utf-8"},
    {"Font", "<font>", "text/html; charset=utf-8"},
    {"Table", "<table>", "text/html; charset=utf-8"},
    {"Anchor", "<a href=\"/\">x</a>", "text/html; charset=utf-8"},
    {"Style", "<style>", "text/html; charset=utf-8"},
    {"Title", "<title>", "text/html; charset=utf-8"},
    {"Bold", "<b>", "text/html; charset=utf-8"},
    {"Body", "<body>", "text/html; charset=utf-8"},
    {"Break", "<br>", "text/html; charset=utf-8"},
    {"Paragraph", "<p>", "text/html; charset=utf-8"},
    {"Comment", "<!-- note -->", "text/html; charset=utf-8"},
    {"HTMLAfter512BytesOfSpace", Repeat(' ', 600) + "<html>", "text/plain; charset=utf-8"},
    {"XML", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"XMLAfterWhitespace", "\n <?xml", "text/xml; charset=utf-8"},
    {"XMLIsCaseSensitive", "<?XML", "text/plain; charset=utf-8"},
    {"PDF", "%PDF-1.7", "application/pdf"},
    {"PDFAfterSpaceIsText", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},

    {"UTF16BigEndianBOM", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"UTF16LittleEndianBOM", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"UTF8BOM", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
    {"UTF8BOMBeforeHTML", "\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},

    {"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"BMP", "BM\x36\x00", "image/bmp"},
    {"GIF87a", "GIF87a\x01\x00", "image/gif"},
    {"GIF89a", "GIF89a\x01\x00", "image/gif"},
    {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"PNG", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},

    {"AIFF",
     "FORM\x00\x01\x02\x03"
     "AIFF"s,
     "audio/aiff"},
    {"MP3WithID3", "ID3\x03\x00", "audio/mpeg"},
    {"Ogg", "OggS\x00\x02"s, "application/ogg"},
    {"MIDI", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"AVI",
     "RIFF\x10\x20\x30\x40"
     "AVI LIST"s,
     "video/avi"},
    {"WAVE",
     "RIFF\x10\x20\x30\x40"
     "WAVEfmt "s,
     "audio/wave"},
    {"MP4MajorBrand",
     "\x00\x00\x00\x10"
     "ftypmp42\x00\x00\x00\x00"s,
     "video/mp4"},
    {"MP4CompatibleBrand",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00isommp41"s,
     "video/mp4"},
    {"MP4BoxLongerThanData",
     "\x00\x00\x00\x40"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"WebM",
     "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
     "\x42\x82\x84webm\x42\x87\x81\x02"s,
     "video/webm"},
    {"MatroskaIsNotWebM",
     "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87\x81\x02"s,
     "application/octet-stream"},
    {"MP3WithoutID3", TwoMP3Frames(), "audio/mpeg"},
    {"SingleMP3Frame", kMP3Frame + Repeat('\0', 500), "application/octet-stream"},

    {"TrueType", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"OpenType", "OTTO\x00\x0A"s, "font/otf"},
    {"FontCollection", "ttcf\x00\x01"s, "font/collection"},
    {"WOFF", "wOFF\x00\x01"s, "font/woff"},
    {"WOFF2", "wOF2\x00\x01"s, "font/woff2"},
    {"EmbeddedOpenType", Repeat('\x02', 34) + "LP\x01\x00", "application/vnd.ms-fontobject"},

    {"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"RAR4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"RAR5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
};

void PrintTo(const SniffCase& sniff_case, std::ostream* out) { *out << sniff_case.name; }

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) {
  EXPECT_EQ(http::DetectContentType(GetParam().data), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Cases, SniffTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
