// Content-type detection for answers whose handler named no type.
//
// DetectContentType follows the WHATWG MIME Sniffing Standard's rules for a resource of unknown
// type, with scriptable types allowed: HTML, XML and PDF, then PostScript and the byte order
// marks, then images, audio and video, fonts and archives, and finally text or binary by the
// presence of binary data bytes. It looks at no more than the first 512 bytes. Text types carry
// their charset: "text/plain; charset=utf-8" for text without binary bytes (an empty body
// included), "text/html; charset=utf-8" for HTML, "text/xml; charset=utf-8" for XML, and the
// byte order mark's encoding for text that starts with one. Anything unrecognised is
// "application/octet-stream".
//
// A pure function; safe to call from any thread.
#ifndef FRIENDLINK_HTTP_SNIFF_H_
#define FRIENDLINK_HTTP_SNIFF_H_

#include <string>
#include <string_view>

namespace http {

// The number of leading bytes DetectContentType considers.
inline constexpr size_t kSniffLength = 512;

// Returns the media type, with parameters where it has them, for a body starting with data.
std::string DetectContentType(std::string_view data);

}  // namespace http

#endif  // FRIENDLINK_HTTP_SNIFF_H_
