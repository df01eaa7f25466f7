#include "service/page_template.h"

#include <ctemplate/template.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/quote.h"

namespace service {

namespace {

// text without the line breaks and spaces at its end.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Sets the variable name to value, and shows the section name when value is not empty or the
// section name + "_empty" when it is.
void AddValue(ctemplate::TemplateDictionary& dictionary, const std::string& name,
              std::string_view value) {
  dictionary.SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
  dictionary.ShowSection(value.empty() ? name + "_empty" : name);
}

void Fill(ctemplate::TemplateDictionary& dictionary, const IndexStruct& data) {
  dictionary.ShowSection("IndexStruct");
  AddValue(dictionary, "DiscordName", data.DiscordName);
  AddValue(dictionary, "DiscordHandle", data.DiscordHandle);
  AddValue(dictionary, "DiscordAvatar", data.DiscordAvatar);
  AddValue(dictionary, "DiscordAvatarHighDensity", data.DiscordAvatarHighDensity);
}

void Fill(ctemplate::TemplateDictionary& dictionary, const NoticeStruct& data) {
  dictionary.ShowSection("Notice");
  AddValue(dictionary, "Heading", data.Heading);
  AddValue(dictionary, "Text", data.Text);
  AddValue(dictionary, "NextStep", data.NextStep);
}

void Fill(ctemplate::TemplateDictionary& dictionary,
          const std::map<std::string, std::string>& data) {
  for (const auto& [name, value] : data) AddValue(dictionary, name, value);
}

}  // namespace

base::Result<std::unique_ptr<PageTemplate>> PageTemplate::Load(const std::string& path) {
  base::Result<std::string> content = base::ReadWholeFile(path);
  if (!content.ok()) return {nullptr, content.error};
  // ctemplate escapes values only under this pragma, and only where it opens the file.
  if (!content.value.starts_with("{{%AUTOESCAPE")) {
    return {nullptr, base::Error::Failure("parse " + path + ": the template must open with " +
                                          "{{%AUTOESCAPE context=\"HTML\"}}")};
  }
  auto cache = std::make_unique<ctemplate::TemplateCache>();
  // ctemplate writes why it refuses a template to std::cerr, which would be a line outside the
  // log: the reason is taken from there into the error instead.
  std::ostringstream reason;
  std::streambuf* const cerr_buffer = std::cerr.rdbuf(reason.rdbuf());
  const bool parsed = cache->StringToTemplateCache(path, content.value, ctemplate::DO_NOT_STRIP);
  std::cerr.rdbuf(cerr_buffer);
  if (!parsed) {
    return {nullptr, base::Error::Failure("parse " + path + ": not a valid template: " +
                                          base::Quote(Trimmed(reason.str())))};
  }
  // A frozen cache never loads or reloads, so expanding it changes nothing shared.
  cache->Freeze();
  return {std::unique_ptr<PageTemplate>(new PageTemplate(std::move(cache), path)), base::Error()};
}

PageTemplate::PageTemplate(std::unique_ptr<ctemplate::TemplateCache> cache, std::string key)
    : cache_(std::move(cache)), key_(std::move(key)) {}

PageTemplate::~PageTemplate() = default;

base::Error PageTemplate::Execute(std::string& out, const PageData& data,
                                  std::string_view site_name) const {
  ctemplate::TemplateDictionary dictionary(key_);
  AddValue(dictionary, "SiteName", site_name);
  std::visit([&dictionary](const auto& view) { Fill(dictionary, view); }, data);
  if (!cache_->ExpandNoLoad(key_, ctemplate::DO_NOT_STRIP, &dictionary, nullptr, &out)) {
    return base::Error::Failure("execute " + key_ + ": the template could not be expanded");
  }
  return base::Error();
}

base::Error PageTemplate::Execute(http::ResponseWriter& w, const PageData& data,
                                  std::string_view site_name) const {
  std::string page;
  base::Error error = Execute(page, data, site_name);
  if (!page.empty()) w.Write(page);
  return error;
}

}  // namespace service
