#include "links/link_token.h"

namespace links {

bool IsLinkToken(std::string_view text) {
  return (text.size() == kLinkTokenLength || text.size() == kEarlierLinkTokenLength) &&
         text.find_first_not_of(kTokenAlphabet) == std::string_view::npos;
}

}  // namespace links
