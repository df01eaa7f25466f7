"""The notices a member's browser gets on the member's routes, read back from their HTML.

    status, headers, body = service.request("GET", "/" + token)
    self.assertEqual((status, heading(body)), (400, LINK_UNKNOWN))
    notice = read_notice(body)     # its title, site name, heading, text and next step
"""

import html.parser

# Each notice's heading, which tells the cases apart.
HOME = "Link your Discord and Steam accounts"
NOT_FOUND = "Page not found"
LINK_UNKNOWN = "This link does not work"
LINK_EXPIRED = "This link has expired"
DISCORD_UNREACHABLE = "Discord could not be reached"
DISCORD_BUSY = "Discord is busy"
STEAM_UNREACHABLE = "Steam Community could not be reached"
NOT_VERIFIED = "The sign-in could not be verified"
CANCELLED = "Sign-in cancelled"
REJECTED = "This sign-in cannot be used"
NO_LINK_OPEN = "Open your link first"
DATABASE_OUTAGE = "Please try again in a minute"

# The words of each notice's next step that matter to the member.
NEXT_STEPS = {
    HOME: "ask the bot for a link",
    NOT_FOUND: "open the link the Discord bot gave you",
    LINK_UNKNOWN: "Ask the bot for a new link",
    LINK_EXPIRED: "Ask the bot for a new link",
    DISCORD_UNREACHABLE: "try your link again in a minute",
    DISCORD_BUSY: "try your link again in a minute",
    STEAM_UNREACHABLE: "try again in a minute",
    NOT_VERIFIED: "open your link again",
    CANCELLED: "open your link again",
    REJECTED: "Open your link again",
    NO_LINK_OPEN: "Open the link the bot gave you in this browser",
    DATABASE_OUTAGE: "try again in a minute",
}


class Notice(html.parser.HTMLParser):
    """The parts of a page of the page template: the title, the site name's header, and the
    notice's heading, text and next step (None where the page has none)."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.doctype = None
        self.title = None
        self.site_name = None
        self.heading = None
        self.text = None
        self.next_step = None
        self.in_main = False
        self._open = None
        self.feed(text)
        self.close()

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        classes = (dict(attrs).get("class") or "").split()
        if tag == "main":
            self.in_main = True
        if tag == "title":
            self._open = "title"
        elif tag == "header" and "site-name" in classes:
            self._open = "site_name"
        elif tag == "h1":
            self._open = "heading"
        elif tag == "p" and "next-step" in classes:
            self._open = "next_step"
        elif tag == "p" and self.heading is not None and self.text is None:
            self._open = "text"
        else:
            return
        setattr(self, self._open, "")

    def handle_endtag(self, tag):
        if tag in ("title", "header", "h1", "p"):
            self._open = None

    def handle_data(self, data):
        if self._open is not None:
            setattr(self, self._open, getattr(self, self._open) + data)


def read_notice(body):
    """The notice that body, the bytes of an answer, shows; None when it is no HTML page of the
    page template."""
    text = body.decode("utf-8", errors="replace")
    if not text.startswith("<!DOCTYPE html>"):
        return None
    notice = Notice(text)
    return notice if notice.in_main else None


def heading(body):
    """The notice's heading that body shows, or body itself when it is no such page."""
    notice = read_notice(body)
    return notice.heading.strip() if notice is not None and notice.heading else body


class Page(html.parser.HTMLParser):
    """What the landing page shows: its avatar images (their attributes, and the addresses in
    them) and the texts of the name paragraphs."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.avatars = []
        self.avatar_sources = []
        self.avatar_srcsets = []
        self.names = []
        self.handles = []
        self.unknown_names = []
        self._in_name = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        classes = (attributes.get("class") or "").split()
        if tag == "img" and "avatar" in classes:
            self.avatars.append(attrs)
            self.avatar_sources.append(attributes.get("src"))
            self.avatar_srcsets.append(attributes.get("srcset"))
        if tag == "p" and "name" in classes:
            self._in_name = self.unknown_names if "unknown" in classes else self.names
            self._in_name.append("")
        if tag == "p" and "handle" in classes:
            self._in_name = self.handles
            self._in_name.append("")

    def handle_endtag(self, tag):
        if tag == "p":
            self._in_name = None

    def handle_data(self, data):
        if self._in_name is not None:
            self._in_name[-1] += data
