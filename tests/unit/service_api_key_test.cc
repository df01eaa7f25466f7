#include "service/api_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/recorder.h"

namespace service {

namespace {

constexpr char kKey[] = "k3y-0f.the_bot~";

http::Request WithAuthorization(const std::vector<std::string>& values) {
  http::Request r;
  for (const std::string& value : values) {
    r.headers.Add("Authorization", value);
  }
  return r;
}

TEST(CarriesAPIKeyTest, OnlyTheBearerSchemeWithTheKeyExactly) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      // (Authorization headers, carries the key)
      {{}, false},
      {{"Bearer k3y-0f.the_bot~"}, true},
      {{"bearer k3y-0f.the_bot~"}, true},
      {{"BEARER   k3y-0f.the_bot~"}, true},
      {{"Bearer k3y-0f.the_bot"}, false},
      {{"Bearer k3y-0f.the_bot~~"}, false},
      {{"Bearer k3y-0f.the_bot~ x"}, false},
      {{"Bearer K3Y-0F.THE_BOT~"}, false},
      {{"Bearer x3y-0f.the_bot~"}, false},
      {{"Bearer"}, false},
      {{"Bearer "}, false},
      {{"k3y-0f.the_bot~"}, false},
      {{"Basic k3y-0f.the_bot~"}, false},
      {{"Bearerk3y-0f.the_bot~"}, false},
      {{"Bearer\tk3y-0f.the_bot~"}, false},
      {{"Bearers k3y-0f.the_bot~"}, false},
      {{"Bearer k3y-0f.the_bot~", "Bearer k3y-0f.the_bot~"}, false},
      {{"Bearer wrong", "Bearer k3y-0f.the_bot~"}, false},
  };
  for (const auto& [values, carries] : cases) {
    SCOPED_TRACE(values.empty() ? "no header" : values.front());
    EXPECT_EQ(CarriesAPIKey(WithAuthorization(values), kKey), carries);
  }
}

TEST(CarriesAPIKeyTest, NoKeyConfiguredLetsEveryRequestPass) {
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{}, {"Bearer anything"}, {"Basic dTpw"}, {"Bearer "}}) {
    EXPECT_TRUE(CarriesAPIKey(WithAuthorization(values), ""));
  }
}

TEST(CarriesAPIKeyTest, RefusalIsUnauthorizedWithABearerChallenge) {
  http::ResponseRecorder recorder;
  RefuseWithoutAPIKey(recorder);
  EXPECT_EQ(recorder.status(), 401);
  EXPECT_EQ(recorder.body(), "Unauthorized");
  EXPECT_EQ(recorder.headers()[boost::beast::http::field::www_authenticate], "Bearer");
}

}  // namespace

}  // namespace service
