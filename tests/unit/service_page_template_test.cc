// The page template: loading, escaping for each place a value can stand, every kind of data,
// the shipped index.html, and concurrent executions of one parsed template.
#include "service/page_template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace service {

namespace {

namespace fs = std::filesystem;

// A private folder for template files, removed with the fixture.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "page_template_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::unique_ptr<PageTemplate> MustLoad(const std::string& content) {
    base::Result<std::unique_ptr<PageTemplate>> loaded =
        PageTemplate::Load(Write("page.html", content));
    EXPECT_TRUE(loaded.ok()) << loaded.error.message();
    return std::move(loaded.value);
  }

  fs::path folder_;
};

// Every place a value can stand, for both kinds of data.
const char kContexts[] = R"({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
{{#IndexStruct}}text:{{DiscordName}}|quoted:<b title="{{DiscordName}}"></b>|single:<b title='{{DiscordName}}'></b>|unquoted:<b title={{DiscordName}}></b>|src:<img src="{{DiscordAvatar}}">|href:<a href="{{DiscordAvatar}}"></a>|handle:{{DiscordHandle}}|srcset:<img srcset="{{DiscordAvatarHighDensity:U=html}} 2x">|{{/IndexStruct}}
{{#DiscordName_empty}}no name|{{/DiscordName_empty}}{{#user}}user:{{user}}|{{#friend_code}}code:{{friend_code}}|{{/friend_code}}{{#friend_code_empty}}no code|{{/friend_code_empty}}{{/user}}{{#user_empty}}no user|{{/user_empty}})";

std::string Between(const std::string& page, const std::string& label) {
  size_t start = page.find(label + ":");
  if (start == std::string::npos) return "<missing " + label + ">";
  start += label.size() + 1;
  return page.substr(start, page.find('|', start) - start);
}

TEST_F(TemplateFiles, EscapesEachValueForItsPlace) {
  std::unique_ptr<PageTemplate> page = MustLoad(kContexts);
  ASSERT_TRUE(page);
  struct Case {
    std::string name;
    std::string avatar;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"<script>alert('x')</script> \"Q\" & co",
       "https://cdn.test/avatars/1/a\"b'c<d>.png?size=100&x=1",
       {{"text", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;Q&quot; &amp; co"},
        {"quoted",
         "<b title=\"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;Q&quot; &amp; "
         "co\"></b>"},
        {"single",
         "<b title='&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;Q&quot; &amp; co'></b>"},
        {"unquoted", "<b title=_script_alert__x____script___Q____co></b>"},
        {"src",
         "<img src=\"https://cdn.test/avatars/1/a&quot;b&#39;c&lt;d&gt;.png?size=100&amp;x=1\">"},
        {"href",
         "<a "
         "href=\"https://cdn.test/avatars/1/a&quot;b&#39;c&lt;d&gt;.png?size=100&amp;x=1\"></a>"},
        {"handle", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;Q&quot; &amp; co"},
        {"srcset",
         "<img srcset=\"https://cdn.test/avatars/1/a&quot;b&#39;c&lt;d&gt;.png?size=100&amp;x=1 "
         "2x\">"}}},
      {"n",
       "javascript:alert(1)",
       {{"src", "<img src=\"#\">"},
        {"href", "<a href=\"#\"></a>"},
        {"srcset", "<img srcset=\"# 2x\">"}}},
      {"n",
       " JaVaScRiPt:alert(1)",
       {{"src", "<img src=\"#\">"}, {"srcset", "<img srcset=\"# 2x\">"}}},
      {"n",
       "data:text/html,<script>alert(1)</script>",
       {{"src", "<img src=\"#\">"}, {"srcset", "<img srcset=\"# 2x\">"}}},
      {"n",
       "/assets/empty-avatar.png",
       {{"src", "<img src=\"/assets/empty-avatar.png\">"},
        {"srcset", "<img srcset=\"/assets/empty-avatar.png 2x\">"}}},
  };
  for (const Case& row : cases) {
    std::string out;
    // Each value stands in both places of its kind: the name as the handle too, the avatar in
    // srcset too.
    ASSERT_TRUE(
        page->Execute(out, IndexStruct{row.name, row.name, row.avatar, row.avatar}, "").ok());
    for (const auto& [label, want] : row.want) {
      EXPECT_EQ(Between(out, label), want) << label << " for " << row.name << " " << row.avatar;
    }
    EXPECT_EQ(out.find("no name"), std::string::npos);
    EXPECT_EQ(out.find("user:"), std::string::npos);
  }
}

TEST_F(TemplateFiles, SectionsTellTheKindsOfDataAndEmptyValuesApart) {
  std::unique_ptr<PageTemplate> page = MustLoad(kContexts);
  ASSERT_TRUE(page);
  std::string landing_without_name, linked, linked_empty;
  ASSERT_TRUE(page->Execute(landing_without_name, IndexStruct{"", "", "/a.png", ""}, "").ok());
  std::string linked_without_code;
  ASSERT_TRUE(page->Execute(linked,
                            std::map<std::string, std::string>{
                                {"user", "https://steam.test/openid/id/7656<b>&\""},
                                {"friend_code", "AJJJS-<i>&"}},
                            "")
                  .ok());
  ASSERT_TRUE(page->Execute(linked_without_code,
                            std::map<std::string, std::string>{{"user", "id"}, {"friend_code", ""}},
                            "")
                  .ok());
  ASSERT_TRUE(
      page->Execute(linked_empty, std::map<std::string, std::string>{{"user", ""}}, "").ok());

  EXPECT_NE(landing_without_name.find("no name|"), std::string::npos);
  EXPECT_EQ(Between(landing_without_name, "text"), "");
  EXPECT_EQ(landing_without_name.find("user"), std::string::npos);

  EXPECT_EQ(Between(linked, "user"), "https://steam.test/openid/id/7656&lt;b&gt;&amp;&quot;");
  EXPECT_EQ(Between(linked, "code"), "AJJJS-&lt;i&gt;&amp;");
  EXPECT_EQ(linked.find("text:"), std::string::npos);
  EXPECT_EQ(linked.find("no name"), std::string::npos);
  EXPECT_EQ(linked.find("no user"), std::string::npos);
  EXPECT_EQ(linked.find("no code"), std::string::npos);

  // A section inside another one sees the values of the whole execution.
  EXPECT_NE(linked_without_code.find("no code|"), std::string::npos);
  EXPECT_EQ(linked_without_code.find("code:"), std::string::npos);

  EXPECT_NE(linked_empty.find("no user|"), std::string::npos);
  EXPECT_EQ(linked_empty.find("user:"), std::string::npos);
  EXPECT_EQ(linked_empty.find("code"), std::string::npos);
}

// The notice's values and the site name, in each kind of data and in the places they stand in
// the shipped page: the title and the page's own text.
const char kNoticeAndSite[] = R"({{%AUTOESCAPE context="HTML"}}<title>{{SiteName}}</title>
{{#Notice}}heading:{{Heading}}|text:{{Text}}|next:{{NextStep}}|{{/Notice}}site:{{SiteName}}|{{#SiteName_empty}}no site|{{/SiteName_empty}}{{#IndexStruct}}landing|{{/IndexStruct}}{{#user}}linked|{{/user}})";

TEST_F(TemplateFiles, NoticeAndSiteNameAreEscapedInEveryKindOfData) {
  std::unique_ptr<PageTemplate> page = MustLoad(kNoticeAndSite);
  ASSERT_TRUE(page);
  const std::string site = "Clan <b>&\"co\"</b>";
  const std::string escaped = "Clan &lt;b&gt;&amp;&quot;co&quot;&lt;/b&gt;";
  const PageData kinds[] = {
      NoticeStruct{"Gone <i>", "It & it", "Ask \"the\" bot"},
      IndexStruct{"Nelly", "@nelly", "/a.png", ""},
      std::map<std::string, std::string>{{"user", "id"}},
  };
  for (const PageData& data : kinds) {
    SCOPED_TRACE(data.index());
    std::string out;
    ASSERT_TRUE(page->Execute(out, data, site).ok());
    EXPECT_TRUE(out.starts_with("<title>" + escaped + "</title>")) << out;
    EXPECT_EQ(Between(out, "site"), escaped);
    EXPECT_EQ(out.find("no site"), std::string::npos);
    EXPECT_EQ(out.find("<b>"), std::string::npos);
    EXPECT_EQ(out.find("heading:") != std::string::npos,
              std::holds_alternative<NoticeStruct>(data));
    EXPECT_EQ(out.find("landing|") != std::string::npos, std::holds_alternative<IndexStruct>(data));
    EXPECT_EQ(out.find("linked|") != std::string::npos, data.index() == 2);
  }

  std::string notice;
  ASSERT_TRUE(
      page->Execute(notice, NoticeStruct{"Gone <i>", "It & it", "Ask \"the\" bot"}, "").ok());
  EXPECT_EQ(Between(notice, "heading"), "Gone &lt;i&gt;");
  EXPECT_EQ(Between(notice, "text"), "It &amp; it");
  EXPECT_EQ(Between(notice, "next"), "Ask &quot;the&quot; bot");
  EXPECT_NE(notice.find("no site|"), std::string::npos);
  EXPECT_EQ(Between(notice, "site"), "");
}

TEST_F(TemplateFiles, LoadRefusesWhatCannotBeServedSafely) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"no auto-escaping", "<!DOCTYPE html><p>{{DiscordName}}</p>"},
      {"pragma not at the top", " {{%AUTOESCAPE context=\"HTML\"}}<p>{{DiscordName}}</p>"},
      {"unclosed section", "{{%AUTOESCAPE context=\"HTML\"}}{{#IndexStruct}}<p>x</p>"},
      {"value in an unquoted URL attribute",
       "{{%AUTOESCAPE context=\"HTML\"}}<a href={{DiscordAvatar}}>x</a>"},
  };
  for (const Case& row : cases) {
    const std::string path = Write("bad.html", row.content);
    base::Result<std::unique_ptr<PageTemplate>> loaded = PageTemplate::Load(path);
    EXPECT_FALSE(loaded.ok()) << row.name;
    EXPECT_NE(loaded.error.message().find(path), std::string::npos) << loaded.error.message();
  }

  base::Result<std::unique_ptr<PageTemplate>> missing =
      PageTemplate::Load((folder_ / "none.html").string());
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error.message().find("no such file"), std::string::npos)
      << missing.error.message();
}

// Keeps what a handler would send.
class RecordingWriter : public http::ResponseWriter {
 public:
  boost::beast::http::fields& Header() override { return fields_; }
  void WriteHeader(int status) override { statuses.push_back(status); }
  void Write(std::string_view bytes) override { writes.emplace_back(bytes); }

  std::vector<int> statuses;
  std::vector<std::string> writes;

 private:
  boost::beast::http::fields fields_;
};

TEST_F(TemplateFiles, ExecutesIntoAResponseWriterInOneWrite) {
  std::unique_ptr<PageTemplate> page = MustLoad(kContexts);
  ASSERT_TRUE(page);
  std::string landing, linked;
  ASSERT_TRUE(page->Execute(landing, IndexStruct{"Nelly", "@nelly", "/a.png", "/b.png"}, "").ok());
  ASSERT_TRUE(page->Execute(linked, std::map<std::string, std::string>{{"user", "id"}}, "").ok());

  RecordingWriter landing_writer, linked_writer;
  EXPECT_TRUE(
      page->Execute(landing_writer, IndexStruct{"Nelly", "@nelly", "/a.png", "/b.png"}, "").ok());
  EXPECT_TRUE(
      page->Execute(linked_writer, std::map<std::string, std::string>{{"user", "id"}}, "").ok());

  EXPECT_EQ(landing_writer.writes, std::vector<std::string>{landing});
  EXPECT_EQ(linked_writer.writes, std::vector<std::string>{linked});
  EXPECT_TRUE(landing_writer.statuses.empty());
  EXPECT_EQ(landing_writer.Header().begin(), landing_writer.Header().end());
}

TEST_F(TemplateFiles, ManyThreadsExecuteOneTemplateAtOnce) {
  std::unique_ptr<PageTemplate> page = MustLoad(kContexts);
  ASSERT_TRUE(page);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  auto landing_of = [](int thread, int round) {
    const std::string tag = std::to_string(thread) + "-" + std::to_string(round);
    return IndexStruct{"name <" + tag + "> & \"" + tag + "\"", "@" + tag,
                       "/avatars/" + tag + ".png", "/avatars/" + tag + "-2x.png"};
  };
  auto linked_of = [](int thread, int round) {
    return std::map<std::string, std::string>{
        {"user", "id&" + std::to_string(thread) + "-" + std::to_string(round)}};
  };
  // What each execution must give, made one at a time beforehand.
  std::vector<std::vector<std::string>> landing_pages(kThreads), linked_pages(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(
          page->Execute(landing_pages[thread].emplace_back(), landing_of(thread, round), "").ok());
      EXPECT_TRUE(
          page->Execute(linked_pages[thread].emplace_back(), linked_of(thread, round), "").ok());
    }
  }

  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        std::string landing, linked;
        const bool ok = page->Execute(landing, landing_of(thread, round), "").ok() &&
                        page->Execute(linked, linked_of(thread, round), "").ok();
        if (!ok || landing != landing_pages[thread][round] ||
            linked != linked_pages[thread][round]) {
          ++mismatches[thread];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// The shipped page, found beside the sources.
std::string ShippedPage() {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "index.html").string();
}

TEST(ShippedPage, ShowsTheLandingView) {
  base::Result<std::unique_ptr<PageTemplate>> page = PageTemplate::Load(ShippedPage());
  ASSERT_TRUE(page.ok()) << page.error.message();
  std::string out;
  ASSERT_TRUE(page.value
                  ->Execute(out,
                            IndexStruct{"Nelly <script>alert(1)</script> & \"co\"", "nelly#1337",
                                        "https://cdn.test/avatars/42/abc.png?size=128",
                                        "https://cdn.test/avatars/42/abc.png?size=256"},
                            "")
                  .ok());

  EXPECT_TRUE(out.starts_with("<!DOCTYPE html>")) << out.substr(0, 40);
  EXPECT_NE(out.find("Nelly &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;co&quot;"),
            std::string::npos);
  EXPECT_EQ(out.find("<script>"), std::string::npos);
  EXPECT_NE(out.find("src=\"https://cdn.test/avatars/42/abc.png?size=128\" "
                     "srcset=\"https://cdn.test/avatars/42/abc.png?size=256 2x\""),
            std::string::npos);
  EXPECT_NE(out.find("<p class=\"handle\">nelly#1337</p>"), std::string::npos);
  EXPECT_NE(out.find("Counter-Strike&nbsp;2 friend code (the same code CS:GO used)"),
            std::string::npos);
  EXPECT_NE(out.find("href=\"/discover\""), std::string::npos);
  EXPECT_NE(out.find("Sign in through Steam"), std::string::npos);
  EXPECT_NE(out.find("SteamID"), std::string::npos);
  EXPECT_EQ(out.find("did not tell us"), std::string::npos);
  EXPECT_EQ(out.find("now linked"), std::string::npos);
}

TEST(ShippedPage, ShowsAnEmptyNameHonestly) {
  base::Result<std::unique_ptr<PageTemplate>> page = PageTemplate::Load(ShippedPage());
  ASSERT_TRUE(page.ok()) << page.error.message();
  std::string out;
  ASSERT_TRUE(
      page.value
          ->Execute(out, IndexStruct{"", "", "https://site.test/assets/empty-avatar.png", ""}, "")
          .ok());

  EXPECT_NE(out.find("Discord did not tell us the name of this account."), std::string::npos);
  EXPECT_NE(out.find("src=\"https://site.test/assets/empty-avatar.png\" alt"), std::string::npos);
  EXPECT_EQ(out.find("srcset"), std::string::npos);
  EXPECT_EQ(out.find("class=\"handle\""), std::string::npos);
  EXPECT_NE(out.find("href=\"/discover\""), std::string::npos);
}

TEST(ShippedPage, ShowsTheLinkedView) {
  base::Result<std::unique_ptr<PageTemplate>> page = PageTemplate::Load(ShippedPage());
  ASSERT_TRUE(page.ok()) << page.error.message();
  const std::string claimed_id = "https://steamcommunity.com/openid/id/76561197960265729";
  const std::string profile = "https://steamcommunity.com/profiles/76561197960265729";
  const std::string profile_link = "<a class=\"steam-profile\" href=\"" + profile + "\">";
  struct Case {
    const char* name;
    std::map<std::string, std::string> data;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"friend code",
       {{"user", claimed_id},
        {"friend_code", "AJJJS-ABAA"},
        {"steam_profile", profile},
        {"updated", ""}},
       {">AJJJS-ABAA</code>", profile_link, "<title>Steam account linked</title>",
        ">Steam account linked</h1>", "now stored with your Discord account", "close this page",
        "In Counter-Strike&nbsp;2, a friend opens the friends list", "Add Friend",
        // The copy button starts hidden and is shown by the page's own script.
        "<button type=\"button\"", " hidden>Copy</button>", "<script>"},
       {"could be worked out", "<script src", "/discover", "<img", claimed_id, "updated",
        "class=\"site-name\""}},
      {"updated",
       {{"user", claimed_id},
        {"friend_code", "AJJJS-ABAA"},
        {"steam_profile", profile},
        {"updated", "updated"}},
       {">AJJJS-ABAA</code>", profile_link, "<title>Steam account link updated</title>",
        ">Steam account link updated</h1>", "in place of the one it had"},
       {"now stored", ">Steam account linked</h1>", claimed_id}},
      {"markup in every value",
       {{"user", "https://steam.test/id/1\"><b>&"},
        {"friend_code", "<i>A&B'"},
        {"steam_profile", "https://steam.test/profiles/1\"><b>&"},
        {"updated", ""}},
       {">&lt;i&gt;A&amp;B&#39;</code>",
        "href=\"https://steam.test/profiles/1&quot;&gt;&lt;b&gt;&amp;\""},
       {"<b>", "<i>"}},
      {"no friend code",
       {{"user", claimed_id}, {"friend_code", ""}, {"steam_profile", profile}, {"updated", ""}},
       {"No Counter-Strike&nbsp;2 friend code could be worked out", profile_link},
       {"<button", "<script", "id=\"friend-code\""}},
  };
  for (const Case& row : cases) {
    std::string out;
    ASSERT_TRUE(page.value->Execute(out, row.data, "").ok()) << row.name;
    EXPECT_TRUE(out.starts_with("<!DOCTYPE html>")) << row.name;
    for (const std::string& text : row.present) {
      EXPECT_NE(out.find(text), std::string::npos) << row.name << ": " << text;
    }
    for (const std::string& text : row.absent) {
      EXPECT_EQ(out.find(text), std::string::npos) << row.name << ": " << text;
    }
  }
}

TEST(ShippedPage, ShowsANoticeUnderTheSiteName) {
  base::Result<std::unique_ptr<PageTemplate>> page = PageTemplate::Load(ShippedPage());
  ASSERT_TRUE(page.ok()) << page.error.message();
  std::string out;
  ASSERT_TRUE(page.value
                  ->Execute(out,
                            NoticeStruct{"This link has expired", "Its time is up.",
                                         "Ask the bot for a new link."},
                            "Clan <&\">")
                  .ok());
  EXPECT_NE(out.find("<title>This link has expired · Clan &lt;&amp;&quot;&gt;</title>"),
            std::string::npos);
  EXPECT_NE(out.find("<header class=\"site-name\">Clan &lt;&amp;&quot;&gt;</header>"),
            std::string::npos);
  EXPECT_NE(out.find("<h1>This link has expired</h1>"), std::string::npos);
  EXPECT_NE(out.find("<p>Its time is up.</p>"), std::string::npos);
  EXPECT_NE(out.find("<p class=\"next-step\">Ask the bot for a new link.</p>"), std::string::npos);
  for (const char* absent : {"/discover", "<img", "id=\"friend-code\"", "<script"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
}

}  // namespace

}  // namespace service
