#include <gtest/gtest.h>

#include "openid/html_discovery.h"

namespace openid {
namespace {

TEST(FindXRDSLocationTest, ReadsTheMetaElementOfTheHead) {
  struct Case {
    std::string html;
    std::string location;  // empty: not found
  };
  const Case cases[] = {
      {"<html><head><meta http-equiv=\"X-XRDS-Location\" content=\"https://x.test/xrds\">"
       "</head></html>",
       "https://x.test/xrds"},
      {"<head><META HTTP-EQUIV='x-xrds-location' CONTENT='https://x.test/a?b=1&amp;c=2'>",
       "https://x.test/a?b=1&c=2"},
      {"<head><meta http-equiv=\"refresh\" content=\"0\">"
       "<meta http-equiv=\"X-XRDS-Location\" content=\"https://x.test/2\">"
       "<meta http-equiv=\"X-XRDS-Location\" content=\"https://x.test/3\">",
       "https://x.test/2"},
      // A reference beyond Unicode's range reads as U+FFFD, one within it as its character.
      {"<head><meta http-equiv=\"X-XRDS-Location\" content=\"https://x.test/&#135555555552;"
       "&#128;\">",
       "https://x.test/\uFFFD\u20AC"},
      {"<head><meta http-equiv=\"X-XRDS-Location\"></head>", ""},
      {"<head><meta name=\"X-XRDS-Location\" content=\"https://x.test/\"></head>", ""},
      {"<head><title>t</title></head><body>"
       "<meta http-equiv=\"X-XRDS-Location\" content=\"https://x.test/\"></body>",
       ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> found = FindXRDSLocation(c.html);
    if (c.location.empty()) {
      EXPECT_EQ(found.error.message(), "Meta X-XRDS-Location not found") << c.html;
    } else {
      EXPECT_TRUE(found.ok()) << c.html;
      EXPECT_EQ(found.value, c.location) << c.html;
    }
  }
}

TEST(ParseHTMLLinksTest, ReadsTheOpenIDLinksOfTheHead) {
  struct Case {
    std::string html;
    std::string op_endpoint;  // empty: no provider link
    std::string op_local_id;
  };
  const Case cases[] = {
      {"<html><head><link rel=\"openid2.provider\" href=\"https://op.test/login\"></head>",
       "https://op.test/login", ""},
      {"<head><link rel=\"openid2.local_id\" href=\"https://op.test/u/7\">"
       "<link rel=\"openid2.provider\" href=\"https://op.test/?a=1&amp;b=2\">",
       "https://op.test/?a=1&b=2", "https://op.test/u/7"},
      {"<head><link rel=\"openid2.provider\" href=\"https://1.test/\">"
       "<link rel=\"openid2.provider\" href=\"https://2.test/\">",
       "https://1.test/", ""},
      {"<head><link rel=\"openid2.provider\" href=\"https://op.test/&#99999999999;\">"
       "<link rel=\"openid2.local_id\" href=\"https://op.test/&#x110000;&#135555555552;\">",
       "https://op.test/\uFFFD", "https://op.test/\uFFFD\uFFFD"},
      {"<head><link rel=\"OpenID2.Provider\" href=\"https://op.test/\">", "", ""},
      {"<head><link rel=\"openid2.provider openid2.local_id\" href=\"https://op.test/\">", "", ""},
      {"<head><link rel=\"openid.server\" href=\"https://op.test/\">", "", ""},
      {"<head><link rel=\"openid2.provider\"></head>", "", ""},
      {"<head></head><body><link rel=\"openid2.provider\" href=\"https://op.test/\"></body>", "",
       ""},
      {"plain text", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<DiscoveredInfo> links = ParseHTMLLinks(c.html);
    if (c.op_endpoint.empty()) {
      EXPECT_EQ(links.error.message(), "LINK with rel=openid2.provider not found") << c.html;
      continue;
    }
    EXPECT_TRUE(links.ok()) << c.html;
    EXPECT_EQ(links.value.op_endpoint, c.op_endpoint) << c.html;
    EXPECT_EQ(links.value.op_local_id, c.op_local_id) << c.html;
    EXPECT_EQ(links.value.claimed_id, "") << c.html;
  }
}

}  // namespace
}  // namespace openid
