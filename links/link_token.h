// The form of a link token, the one-time text a member's link carries: characters of the
// 63-character token alphabet, drawn by GenerateRandomString (service/random_string.h).
//
// A token is drawn with kLinkTokenLength characters: 63^22 is about 2^131.5, so no one guesses a
// token however many are outstanding and however fast they try. Tokens drawn before tokens grew
// to that length have kEarlierLinkTokenLength characters and stay valid until they are used.
//
// Constants and a pure function, safe from any thread.
#ifndef FRIENDLINK_LINKS_LINK_TOKEN_H_
#define FRIENDLINK_LINKS_LINK_TOKEN_H_

#include <cstddef>
#include <string_view>

namespace links {

inline constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
static_assert(kTokenAlphabet.size() == 63);

inline constexpr size_t kLinkTokenLength = 22;
inline constexpr size_t kEarlierLinkTokenLength = 8;

// Whether text has a link token's form: kLinkTokenLength or kEarlierLinkTokenLength characters,
// each of the token alphabet. Capital and small letters are different characters.
bool IsLinkToken(std::string_view text);

}  // namespace links

#endif  // FRIENDLINK_LINKS_LINK_TOKEN_H_
