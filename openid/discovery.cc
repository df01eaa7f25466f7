#include "openid/discovery.h"

#include <boost/url/parse.hpp>
#include <utility>

#include "base/ascii.h"
#include "openid/html_discovery.h"
#include "openid/xrds.h"

namespace openid {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kXRDSContentType = "application/xrds+xml";

base::Result<DiscoveredInfo> NotDiscovered(base::Error error) { return {{}, std::move(error)}; }

asio::awaitable<base::Result<http::ClientResponse>> Get(const FetchFunction& fetch,
                                                        std::string_view url, bool accept_xrds,
                                                        Deadline deadline) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::string(url);
  if (accept_xrds) request.headers.emplace_back("Accept", kXRDSContentType);
  co_return co_await Send(fetch, request, deadline);
}

asio::awaitable<base::Result<DiscoveredInfo>> FetchXRDS(const FetchFunction& fetch,
                                                        std::string_view location,
                                                        Deadline deadline) {
  base::Result<http::ClientResponse> response = co_await Get(fetch, location, true, deadline);
  if (!response.ok()) co_return NotDiscovered(response.error);
  co_return ParseXRDS(response.value.body);
}

asio::awaitable<base::Result<DiscoveredInfo>> DiscoverYadis(const FetchFunction& fetch,
                                                            std::string_view url,
                                                            Deadline deadline) {
  base::Result<http::ClientResponse> response = co_await Get(fetch, url, true, deadline);
  if (!response.ok()) co_return NotDiscovered(response.error);
  std::string location = response.value.Header("X-XRDS-Location");
  if (!location.empty()) co_return co_await FetchXRDS(fetch, location, deadline);
  std::string content_type = response.value.Header("Content-Type");
  if (content_type.find("text/html") != std::string::npos) {
    base::Result<std::string> meta_location = FindXRDSLocation(response.value.body);
    if (!meta_location.ok()) co_return NotDiscovered(meta_location.error);
    co_return co_await FetchXRDS(fetch, meta_location.value, deadline);
  }
  if (content_type.find(kXRDSContentType) != std::string::npos) {
    co_return ParseXRDS(response.value.body);
  }
  co_return NotDiscovered(base::Error::Failure("No expected header, or content type"));
}

asio::awaitable<base::Result<DiscoveredInfo>> DiscoverHTML(const FetchFunction& fetch,
                                                           std::string_view url,
                                                           Deadline deadline) {
  base::Result<http::ClientResponse> response = co_await Get(fetch, url, false, deadline);
  if (!response.ok()) co_return NotDiscovered(response.error);
  base::Result<DiscoveredInfo> links = ParseHTMLLinks(response.value.body);
  if (!links.ok()) {
    // An error page lacks the link because the provider could not serve, not because it has none.
    if (response.value.status != 200) links.error = base::Error::Unavailable(links.error.message());
    co_return links;
  }
  links.value.claimed_id = response.value.final_url;
  co_return links;
}

bool IsXRI(std::string_view id) {
  if (id.starts_with("xri://")) return true;
  return std::string_view("=@+$!(").find(id.front()) != std::string_view::npos;
}

}  // namespace

base::Result<std::string> NormalizeIdentifier(std::string_view id) {
  std::string_view trimmed = base::Trim(id, base::kASCIIWhitespace);
  if (trimmed.empty()) return {{}, base::Error::Failure("No id provided")};
  if (IsXRI(trimmed)) return {{}, base::Error::Failure("XRI identifiers not supported")};
  std::string url(trimmed);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url.insert(0, "http://");
  if (size_t fragment = url.find('#'); fragment != std::string::npos) url.resize(fragment);
  auto parsed = boost::urls::parse_uri(url);
  // The parser lets a port of non-digits through as the start of the path; a path after an
  // authority must begin with "/", so such a URL is refused here.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with("/"))) {
    return {{}, base::Error::Failure("Invalid address provided as id")};
  }
  base::Result<std::string> result;
  result.value = std::move(url);
  if (parsed->encoded_path().empty()) result.value.insert(parsed->encoded_origin().size(), "/");
  return result;
}

asio::awaitable<base::Result<DiscoveredInfo>> Discover(std::string_view id,
                                                       const FetchFunction& fetch,
                                                       Deadline deadline) {
  base::Result<std::string> url = NormalizeIdentifier(id);
  if (!url.ok()) co_return NotDiscovered(url.error);
  base::Result<DiscoveredInfo> yadis = co_await DiscoverYadis(fetch, url.value, deadline);
  if (yadis.ok()) co_return yadis;
  co_return co_await DiscoverHTML(fetch, url.value, deadline);
}

}  // namespace openid
