// Fuzzes the reading of Yadis XRDS documents.
//
// A failure is one of the three documented errors. A success names no claimed identifier and
// gives trimmed texts; a plain document that carries them in one claimed-identifier service
// must read back to the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "openid/xrds.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// text as XML character data: markup characters and control bytes as references.
std::string EscapeXML(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SignonDocument(const openid::DiscoveredInfo& info) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xrds:XRDS xmlns:xrds=\"xri://$xrds\" xmlns=\"xri://$xrd*($v*2.0)\"><XRD><Service>"
         "<Type>http://specs.openid.net/auth/2.0/signon</Type>"
         "<URI>" +
         EscapeXML(info.op_endpoint) + "</URI><LocalID>" + EscapeXML(info.op_local_id) +
         "</LocalID></Service></XRD></xrds:XRDS>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const base::Result<openid::DiscoveredInfo> parsed = openid::ParseXRDS(document);
  if (!parsed.ok()) {
    const std::string& message = parsed.error.message();
    FUZZ_CHECK(message.starts_with("XML syntax error at offset ") ||
               message == "XRDS document missing XRD tag" ||
               message == "Could not find a compatible service");
    return 0;
  }
  const openid::DiscoveredInfo& info = parsed.value;
  FUZZ_CHECK(info.claimed_id.empty());
  FUZZ_CHECK(base::Trim(info.op_endpoint, base::kASCIIWhitespace) == info.op_endpoint);
  FUZZ_CHECK(base::Trim(info.op_local_id, base::kASCIIWhitespace) == info.op_local_id);

  const base::Result<openid::DiscoveredInfo> reread = openid::ParseXRDS(SignonDocument(info));
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(reread.value == info);
  return 0;
}
