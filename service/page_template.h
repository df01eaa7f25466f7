// PageTemplate: the service's HTML page, parsed once at start and executed per request.
//
// The file is a ctemplate template that opens with {{%AUTOESCAPE context="HTML"}}, so every
// value is escaped for the place where the file puts it: HTML text and quoted attributes get
// entity escaping, URL attributes (src, href) keep only http, https and relative addresses
// (anything else, javascript: included, becomes "#") and are entity-escaped too, and the parse
// refuses a value in an unquoted URL attribute. ctemplate does not count srcset among the URL
// attributes, so a value there carries the modifier :U=html in the file ({{X:U=html}}), which
// checks and escapes it as a src value is.
//
// An execution sees one of three kinds of data, and the file chooses what to show for each:
// - the landing view, an IndexStruct: the variables {{DiscordName}}, {{DiscordHandle}},
//   {{DiscordAvatar}} and {{DiscordAvatarHighDensity}}, and the section {{#IndexStruct}} shown;
// - a notice, a NoticeStruct, which tells the member what happened and what to do next: the
//   variables {{Heading}}, {{Text}} and {{NextStep}}, and the section {{#Notice}} shown;
// - the linked view, a mapping: one variable per key, {{user}} for the key "user" (the claimed
//   identifier), {{friend_code}} for "friend_code", {{steam_profile}} for "steam_profile" (the
//   address of the member's Steam profile) and {{updated}} for "updated" (not empty when the
//   link replaced an earlier one).
// Every execution also has the variable {{SiteName}}, the community's name, empty for none.
// Every value also shows a section of its own name when it is not empty ({{#DiscordName}},
// {{#user}}) and the section of its name followed by "_empty" when it is ({{#DiscordName_empty}}),
// so the file can tell a missing value from a present one. Such sections may be nested: a section
// inside another one sees every value of the execution.
//
// A loaded PageTemplate is immutable: any number of threads may execute it at once, each
// execution building its own dictionary.
#ifndef FRIENDLINK_SERVICE_PAGE_TEMPLATE_H_
#define FRIENDLINK_SERVICE_PAGE_TEMPLATE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "http/response_writer.h"

namespace ctemplate {
class TemplateCache;
}  // namespace ctemplate

namespace service {

// The data of the landing page.
struct IndexStruct {
  std::string DiscordName;  // the name Discord shows for the member; may be empty
  // What tells the account apart beneath the name, "@username" or "username#1234"; may be empty.
  std::string DiscordHandle;
  std::string DiscordAvatar;  // the avatar image address
  // The avatar at twice the size, for high-density screens; empty when there is none.
  std::string DiscordAvatarHighDensity;
};

// The data of a page that tells the member what happened and what to do next.
struct NoticeStruct {
  std::string_view Heading;   // what happened, in a few words: the page's heading and title
  std::string_view Text;      // what happened, in a sentence or two
  std::string_view NextStep;  // what the member can do now
};

// The data of one execution: the landing view, a notice, or the linked view's mapping.
using PageData = std::variant<IndexStruct, NoticeStruct, std::map<std::string, std::string>>;

class PageTemplate {
 public:
  // Reads and parses the file at path. Fails with a text naming the path when the file cannot
  // be read, does not open with the AUTOESCAPE pragma (its values would go out unescaped), or
  // is not a valid template (with ctemplate's reason, quoted, which it does not write to
  // standard error). Call it before other threads write to std::cerr.
  static base::Result<std::unique_ptr<PageTemplate>> Load(const std::string& path);

  PageTemplate(const PageTemplate&) = delete;
  PageTemplate& operator=(const PageTemplate&) = delete;
  ~PageTemplate();

  // Appends the page for data, under the community's name site_name (empty for none), to out.
  // On failure out keeps what was produced before it.
  base::Error Execute(std::string& out, const PageData& data, std::string_view site_name) const;

  // Writes the page for data, under site_name, to w, in one Write; on failure whatever was
  // produced before it is written. Sets neither status nor headers.
  base::Error Execute(http::ResponseWriter& w, const PageData& data,
                      std::string_view site_name) const;

 private:
  PageTemplate(std::unique_ptr<ctemplate::TemplateCache> cache, std::string key);

  // A frozen cache holding the one parsed template, under key.
  std::unique_ptr<ctemplate::TemplateCache> cache_;
  std::string key_;
};

}  // namespace service

#endif  // FRIENDLINK_SERVICE_PAGE_TEMPLATE_H_
