#include <gtest/gtest.h>

#include "openid/xrds.h"

namespace openid {
namespace {

constexpr char kServer[] = "http://specs.openid.net/auth/2.0/server";
constexpr char kSignon[] = "http://specs.openid.net/auth/2.0/signon";

std::string Document(const std::string& xrds_content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xrds:XRDS xmlns:xrds=\"xri://$xrds\" xmlns=\"xri://$xrd*($v*2.0)\">" +
         xrds_content + "</xrds:XRDS>";
}

std::string Service(const std::string& type, const std::string& uri,
                    const std::string& local_id = "") {
  return "<Service><Type>" + type + "</Type><URI>" + uri + "</URI>" +
         (local_id.empty() ? "" : "<LocalID>" + local_id + "</LocalID>") + "</Service>";
}

TEST(ParseXRDSTest, PicksTheOpenIDService) {
  struct Case {
    std::string name;
    std::string document;
    std::string op_endpoint;
    std::string op_local_id;
    std::string error;
  };
  const Case cases[] = {
      {"server type", Document("<XRD>" + Service(kServer, "https://op.test/login") + "</XRD>"),
       "https://op.test/login", "", ""},
      {"server wins over an earlier signon",
       Document("<XRD>" + Service(kSignon, "https://a.test/", "https://a.test/me") +
                Service(kServer, "https://b.test/") + "</XRD>"),
       "https://b.test/", "", ""},
      {"signon with LocalID, trimmed",
       Document("<XRD>" +
                Service(kSignon, "\n  https://op.test/login \t", " https://op.test/u/1\n") +
                "</XRD>"),
       "https://op.test/login", "https://op.test/u/1", ""},
      {"first of several signon services",
       Document("<XRD>" + Service(kSignon, "https://1.test/") +
                Service(kSignon, "https://2.test/") + "</XRD>"),
       "https://1.test/", "", ""},
      {"one of several types",
       Document("<XRD><Service><Type>http://openid.net/signon/1.0</Type><Type>" +
                std::string(kServer) + "</Type><URI>https://op.test/</URI></Service></XRD>"),
       "https://op.test/", "", ""},
      {"last XRD counts",
       Document("<XRD>" + Service(kServer, "https://old.test/") + "</XRD><XRD>" +
                Service(kServer, "https://new.test/") + "</XRD>"),
       "https://new.test/", "", ""},
      {"names without prefix",
       "<XRDS><XRD>" + Service(kServer, "https://op.test/") + "</XRD></XRDS>", "https://op.test/",
       "", ""},
      {"missing XRD", Document(Service(kServer, "https://op.test/")), "", "",
       "XRDS document missing XRD tag"},
      {"no service", Document("<XRD></XRD>"), "", "", "Could not find a compatible service"},
      {"only OpenID 1 services",
       Document("<XRD>" + Service("http://openid.net/signon/1.1", "https://op.test/") + "</XRD>"),
       "", "", "Could not find a compatible service"},
  };
  for (const Case& c : cases) {
    base::Result<DiscoveredInfo> parsed = ParseXRDS(c.document);
    EXPECT_EQ(parsed.error.message(), c.error) << c.name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.value.op_endpoint, c.op_endpoint) << c.name;
    EXPECT_EQ(parsed.value.op_local_id, c.op_local_id) << c.name;
    EXPECT_EQ(parsed.value.claimed_id, "") << c.name;
  }
}

TEST(ParseXRDSTest, RefusesMalformedXML) {
  for (std::string document : {"", "not xml", "<XRDS><XRD>", "<html><body>hi</body></html"}) {
    base::Result<DiscoveredInfo> parsed = ParseXRDS(document);
    EXPECT_FALSE(parsed.ok()) << document;
    EXPECT_TRUE(parsed.error.message().starts_with("XML syntax error")) << parsed.error.message();
  }
}

}  // namespace
}  // namespace openid
