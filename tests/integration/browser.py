"""Headless Chromium under Selenium, for the tests that look at pages as a browser shows them.

    driver = start_chromium(self)     # skips the test when Chromium is not installed
    driver.get(url)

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


def start_chromium(test, window_size=(1024, 768)):
    """A Selenium WebDriver on headless Chromium, quit when test ends. Skips test when Chromium
    is missing."""
    binary = require_chromium()
    profile = tempfile.mkdtemp(prefix="friendlink-chromium.")
    test.addCleanup(shutil.rmtree, profile, ignore_errors=True)
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile,
                     "--window-size=%d,%d" % window_size]:
        options.add_argument(argument)
    # Chromium's sandbox cannot run as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER),
                              options=options)
    test.addCleanup(driver.quit)
    driver.set_page_load_timeout(PAGE_LOAD_SECONDS)
    return driver
