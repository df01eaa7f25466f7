// Fuzzes the reading of OpenID information from HTML pages.
//
// A failure carries exactly the documented message. What a page yields, written into a plain
// page of its own (the values as quoted attributes), must be read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "openid/html_discovery.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// text (the parser's output, so valid UTF-8) as a double-quoted attribute value in which every
// character outside printable ASCII is a numeric reference: the parser replaces raw control
// characters and noncharacters by U+FFFD but keeps what a reference names.
std::string EscapeAttribute(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const base::DecodedRune decoded = base::DecodeRune(text);
    text.remove_prefix(decoded.size);
    const char32_t rune = decoded.rune;
    if (rune == '&') {
      out += "&amp;";
    } else if (rune == '"') {
      out += "&quot;";
    } else if (rune >= 0x20 && rune < 0x7F) {
      out += static_cast<char>(rune);
    } else {
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(rune));
      out += reference;
    }
  }
  return out + "\"";
}

void CheckXRDSLocation(std::string_view html) {
  const base::Result<std::string> location = openid::FindXRDSLocation(html);
  if (!location.ok()) {
    FUZZ_CHECK(location.error.message() == "Meta X-XRDS-Location not found");
    return;
  }
  const std::string page =
      "<!DOCTYPE html><html><head><meta http-equiv=\"X-XRDS-Location\" content=" +
      EscapeAttribute(location.value) + "></head><body></body></html>";
  const base::Result<std::string> reread = openid::FindXRDSLocation(page);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(reread.value == location.value);
}

void CheckLinks(std::string_view html) {
  const base::Result<openid::DiscoveredInfo> links = openid::ParseHTMLLinks(html);
  if (!links.ok()) {
    FUZZ_CHECK(links.error.message() == "LINK with rel=openid2.provider not found");
    return;
  }
  FUZZ_CHECK(links.value.claimed_id.empty());
  const std::string page =
      "<!DOCTYPE html><html><head><link rel=\"openid2.provider\" href=" +
      EscapeAttribute(links.value.op_endpoint) +
      "><link rel=\"openid2.local_id\" href=" + EscapeAttribute(links.value.op_local_id) +
      "></head><body></body></html>";
  const base::Result<openid::DiscoveredInfo> reread = openid::ParseHTMLLinks(page);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(reread.value == links.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  CheckXRDSLocation(html);
  CheckLinks(html);
  return 0;
}
