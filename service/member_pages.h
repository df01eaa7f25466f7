// The answers a member's browser gets on the member's routes when there is no landing or linked
// page to show: each a status and a notice, written as a page of the page template, so that it
// looks like the rest of the site and says what happened and what the member can do next. The
// bot's routes and the API answer in plain text or JSON instead (service/answers.h).
//
// AnswerPage sends the status, then the page under the configured site name, labelled by
// sniffing ("text/html; charset=utf-8"); any header the handler set before goes out with it. A
// handler answers once, then returns.
//
// The answers are constants, and the functions keep no state of their own (they read the service's
// template and site name, which start-up fixed): safe from any thread.
#ifndef FRIENDLINK_SERVICE_MEMBER_PAGES_H_
#define FRIENDLINK_SERVICE_MEMBER_PAGES_H_

#include "http/response_writer.h"
#include "service/page_template.h"
#include "service/service.h"

namespace service {

struct PageAnswer {
  int status;
  NoticeStruct notice;
};

// The site's root, which no link leads to.
inline constexpr PageAnswer kHomePage{
    200,
    {"Link your Discord and Steam accounts",
     "This site links a member's Discord account to their Steam account, so that the community's "
     "Discord bot knows each member's Counter-Strike 2 friend code.",
     "To link yours, ask the bot for a link and open it: you sign in on Steam's own page, and "
     "Steam does not share your password with this site."}};
// A path that is no page of this site.
inline constexpr PageAnswer kPageNotFound{
    404,
    {"Page not found", "There is no page at this address.",
     "To link your Steam account, open the link the Discord bot gave you."}};
// A link token that is not on file: mistyped, made up, or used by a sign-in already.
inline constexpr PageAnswer kLinkUnknown{
    400,
    {"This link does not work",
     "The link is not valid, or it has been used already: each link works for one sign-in.",
     "Ask the bot for a new link and open that one."}};
// A link token older than the configured lifetime.
inline constexpr PageAnswer kLinkExpired{
    410,
    {"This link has expired", "Links work for a limited time, and this one's time is up.",
     "Ask the bot for a new link and open that one."}};
inline constexpr PageAnswer kDiscordUnreachable{
    502,
    {"Discord could not be reached",
     "This site asks Discord which account the link is for, and Discord did not answer.",
     "Please try your link again in a minute."}};
// Discord is not to be asked now: it asked the bot to wait or refused its token, or the
// service's own budget of requests to Discord is spent for the next seconds.
inline constexpr PageAnswer kDiscordBusy{
    503,
    {"Discord is busy",
     "This site asks Discord which account the link is for, and Discord cannot be asked right "
     "now.",
     "Please try your link again in a minute."}};
inline constexpr PageAnswer kSteamUnreachable{
    502,
    {"Steam Community could not be reached",
     "Steam Community did not answer this site in time, so the sign-in could not go on.",
     "Please try again in a minute: open your link again and sign in through Steam."}};
// A sign-in callback that verification refused.
inline constexpr PageAnswer kSignInNotVerified{
    400,
    {"The sign-in could not be verified",
     "This site could not confirm the sign-in with Steam Community, so nothing was linked.",
     "Please open your link again and sign in through Steam once more."}};
// Not a fault: the member chose not to sign in, so the answer is a success.
inline constexpr PageAnswer kSignInCancelled{
    200,
    {"Sign-in cancelled", "The sign-in at Steam Community was cancelled, so nothing was linked.",
     "To link your account, open your link again and sign in through Steam."}};
// A callback that does not come from Steam Community's sign-in: refused before any check.
inline constexpr PageAnswer kCallbackRejected{
    400,
    {"This sign-in cannot be used",
     "The answer that brought you here did not come from Steam Community's sign-in, so nothing "
     "was linked.",
     "Open your link again and sign in through Steam from there."}};
// A sign-in callback from a browser that holds no link token cookie.
inline constexpr PageAnswer kNoLinkOpen{
    400,
    {"Open your link first",
     "This browser has no link of this site open (or opened it more than an hour ago), so the "
     "sign-in could not be tied to a Discord account.",
     "Open the link the bot gave you in this browser, then sign in through Steam from there."}};
// The database failed (not: a row is missing). AnswerDatabaseOutagePage adds the Retry-After.
inline constexpr PageAnswer kDatabaseOutagePage{
    503,
    {"Please try again in a minute",
     "This site cannot reach its database right now, so it can neither read nor store links.",
     "Please try again in a minute: open your link again."}};

// Sends answer's status and writes its page.
void AnswerPage(const Service& service, http::ResponseWriter& w, const PageAnswer& answer);

// Sets Retry-After and answers kDatabaseOutagePage.
void AnswerDatabaseOutagePage(const Service& service, http::ResponseWriter& w);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_MEMBER_PAGES_H_
