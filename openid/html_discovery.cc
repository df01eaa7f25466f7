#include "openid/html_discovery.h"

#include <gumbo.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace openid {
namespace {

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const {
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};
using ParsedHTML = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

ParsedHTML ParseHTML(std::string_view html) {
  return ParsedHTML(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

const GumboNode* FindHead(const GumboOutput& output) {
  if (output.root == nullptr || output.root->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& children = output.root->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_HEAD) return child;
  }
  return nullptr;
}

// Calls visit for every element below head with the given tag, in document order, until visit
// returns false. Walks with an explicit stack so that deeply nested markup cannot exhaust the
// call stack.
void ForEachInHead(const GumboOutput& output, GumboTag tag,
                   const std::function<bool(const GumboElement&)>& visit) {
  const GumboNode* head = FindHead(output);
  if (head == nullptr) return;
  std::vector<const GumboNode*> pending;
  auto push_children = [&pending](const GumboNode* node) {
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i > 0; --i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i - 1]);
      if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
        pending.push_back(child);
      }
    }
  };
  push_children(head);
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->v.element.tag == tag && !visit(node->v.element)) return;
    push_children(node);
  }
}

const char* Attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
  return attribute == nullptr ? nullptr : attribute->value;
}

// An attribute's value as text. Gumbo writes a character reference beyond Unicode's range, such
// as "&#99999999999;", as bytes that are not UTF-8; HTML reads it as U+FFFD, and so does this.
std::string AttributeText(const char* value) { return base::ReplaceInvalidUTF8(value); }

}  // namespace

base::Result<std::string> FindXRDSLocation(std::string_view html) {
  base::Result<std::string> result;
  ParsedHTML parsed = ParseHTML(html);
  bool found = false;
  if (parsed) {
    ForEachInHead(*parsed, GUMBO_TAG_META, [&](const GumboElement& meta) {
      const char* http_equiv = Attribute(meta, "http-equiv");
      const char* content = Attribute(meta, "content");
      if (http_equiv == nullptr || content == nullptr ||
          !base::EqualFoldASCII(http_equiv, "X-XRDS-Location")) {
        return true;
      }
      result.value = AttributeText(content);
      found = true;
      return false;
    });
  }
  if (!found) result.error = base::Error::Failure("Meta X-XRDS-Location not found");
  return result;
}

base::Result<DiscoveredInfo> ParseHTMLLinks(std::string_view html) {
  base::Result<DiscoveredInfo> result;
  ParsedHTML parsed = ParseHTML(html);
  bool found_provider = false;
  bool found_local_id = false;
  if (parsed) {
    ForEachInHead(*parsed, GUMBO_TAG_LINK, [&](const GumboElement& link) {
      const char* rel = Attribute(link, "rel");
      const char* href = Attribute(link, "href");
      if (rel == nullptr || href == nullptr) return true;
      std::string_view relation = rel;
      if (!found_provider && relation == "openid2.provider") {
        result.value.op_endpoint = AttributeText(href);
        found_provider = true;
      } else if (!found_local_id && relation == "openid2.local_id") {
        result.value.op_local_id = AttributeText(href);
        found_local_id = true;
      }
      return !(found_provider && found_local_id);
    });
  }
  if (!found_provider) {
    result.error = base::Error::Failure("LINK with rel=openid2.provider not found");
  }
  return result;
}

}  // namespace openid
