"""Headless Chromium under Selenium, for the tests that look at pages as a browser shows them.

    driver = start_chromium(self)     # skips the test when Chromium is not installed
    driver.get(url)

    # A page on a host name of its own, served over plain HTTP as a public host would be, with
    # scripts turned off:
    driver = start_chromium(self, hosts=["friendlink.test"], javascript=False)

    # An https site whose certificate the test made, accepted by its public key's digest:
    driver = start_chromium(self, hosts=["friendlink.test"], trusted_keys=[spki_sha256])

Uses Debian's chromedriver and the chromium binary found on PATH or named by env CHROMIUM, with a
fresh, empty profile folder, and without any of Chromium's own traffic to outside services
(component updates, sync, background requests), so a test talks only to the servers it started.
Selenium is given the driver's path, so it never looks for one to download. The driver and its
profile folder are removed by the test's cleanups.
"""

import os
import shutil
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

CHROMEDRIVER = "/usr/bin/chromedriver"
PAGE_LOAD_SECONDS = 30


def chromium_binary():
    """The Chromium to run, or None when there is none."""
    named = os.environ.get("CHROMIUM")
    if named:
        return named if os.access(named, os.X_OK) else None
    return shutil.which("chromium")


def require_chromium():
    """The Chromium to run; skips the calling test when none is installed."""
    binary = chromium_binary()
    if binary is None:
        raise unittest.SkipTest("chromium is not installed (install it or set CHROMIUM)")
    return binary


def start_chromium(test, window_size=(1024, 768), hosts=(), secure_origins=(), javascript=True,
                   phone_screen=None, trusted_keys=()):
    """A Selenium WebDriver on headless Chromium, quit when test ends. Skips test when Chromium
    is missing.

    hosts: host names that resolve to 127.0.0.1 in this browser (and nowhere else), so a page
    can be opened under a name that is not loopback's own. Chromium counts http://127.0.0.1 and
    http://localhost as secure contexts but a plain-HTTP page on any other name not, as for a
    public host; secure_origins lists origins ("http://name:port") to count as secure all the
    same. javascript: False turns scripts off for every page. phone_screen: (width, height) in
    CSS pixels, to lay pages out as a phone's browser does (touch, the viewport meta element)
    instead of in a window, which headless Chromium keeps at least 500 pixels wide.
    trusted_keys: base64 SHA-256 digests of certificates' public keys (SPKI) to accept although
    no authority signed them, for https servers with a certificate the test made; any other
    certificate is checked as usual."""
    binary = require_chromium()
    profile = tempfile.mkdtemp(prefix="friendlink-chromium.")
    test.addCleanup(shutil.rmtree, profile, ignore_errors=True)
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % window_size]
    if hosts:
        arguments.append("--host-resolver-rules=" +
                         ", ".join("MAP %s 127.0.0.1" % host for host in hosts))
    if trusted_keys:
        arguments.append("--ignore-certificate-errors-spki-list=" + ",".join(trusted_keys))
    if secure_origins:
        arguments.append("--unsafely-treat-insecure-origin-as-secure=" +
                         ",".join(secure_origins))
    for argument in arguments:
        options.add_argument(argument)
    if phone_screen:
        options.add_experimental_option("mobileEmulation", {"deviceMetrics": {
            "width": phone_screen[0], "height": phone_screen[1], "pixelRatio": 2.0,
            "mobile": True, "touch": True}})
    if not javascript:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    # Chromium's sandbox cannot run as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER),
                              options=options)
    test.addCleanup(driver.quit)
    driver.set_page_load_timeout(PAGE_LOAD_SECONDS)
    return driver
