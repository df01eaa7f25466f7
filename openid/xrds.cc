#include "openid/xrds.h"

#include <pugixml.hpp>
#include <string>

#include "base/ascii.h"
#include "openid/protocol.h"

namespace openid {
namespace {

// The element's name without its namespace prefix.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node FirstChild(const pugi::xml_node& parent, std::string_view local_name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == local_name) return child;
  }
  return pugi::xml_node();
}

std::string TrimmedText(const pugi::xml_node& node) {
  return std::string(base::Trim(node.text().get(), base::kASCIIWhitespace));
}

bool HasType(const pugi::xml_node& service, std::string_view type) {
  for (pugi::xml_node child : service.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == "Type" &&
        base::Trim(child.text().get(), base::kASCIIWhitespace) == type) {
      return true;
    }
  }
  return false;
}

pugi::xml_node FirstServiceOfType(const pugi::xml_node& xrd, std::string_view type) {
  for (pugi::xml_node child : xrd.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == "Service" &&
        HasType(child, type)) {
      return child;
    }
  }
  return pugi::xml_node();
}

}  // namespace

base::Result<DiscoveredInfo> ParseXRDS(std::string_view document) {
  base::Result<DiscoveredInfo> result;
  pugi::xml_document xml;
  pugi::xml_parse_result parsed = xml.load_buffer(document.data(), document.size());
  if (!parsed) {
    result.error =
        base::Error::Failure("XML syntax error at offset " + std::to_string(parsed.offset) + ": " +
                             parsed.description());
    return result;
  }
  pugi::xml_node xrd;
  for (pugi::xml_node child : xml.document_element().children()) {
    if (child.type() == pugi::node_element && LocalName(child) == "XRD") xrd = child;
  }
  if (!xrd) {
    result.error = base::Error::Failure("XRDS document missing XRD tag");
    return result;
  }
  if (pugi::xml_node server = FirstServiceOfType(xrd, kServerType)) {
    result.value.op_endpoint = TrimmedText(FirstChild(server, "URI"));
    return result;
  }
  if (pugi::xml_node signon = FirstServiceOfType(xrd, kSignonType)) {
    result.value.op_endpoint = TrimmedText(FirstChild(signon, "URI"));
    result.value.op_local_id = TrimmedText(FirstChild(signon, "LocalID"));
    return result;
  }
  result.error = base::Error::Failure("Could not find a compatible service");
  return result;
}

}  // namespace openid
