"""A minute of the soak in bench/soak.py against the binary under test: mixed traffic on every
route at 256 keep-alive connections, each answer checked against what its request must get, no
transport errors, the connections really held by the service, and its resident memory compared
between the end of the warm-up and the end of the run.

The driver starts its own MariaDB server, stand-ins and service, so this module needs no fixture.
It runs as the program bench/soak.sh runs, and prints its report.
"""

import os
import subprocess
import sys
import unittest

from harness import SOURCE_DIR

SOAK = os.path.join(SOURCE_DIR, "bench", "soak.py")
DURATION_SECONDS = 60
CONNECTIONS = 256
# The resident size is compared, as in the long soak, between the end of the warm-up (here six
# seconds) and the end. Within one minute the allocator's arenas (one per worker thread, up to
# eight per core) are still filling and the pool's connections still growing in number: healthy
# runs grow by about 10 % here, while over ten minutes the growth flattens out. So the bound is
# looser than the long soak's 10 %; a leak of a hundred bytes or so per request still exceeds it.
MEMORY_GROWTH_LIMIT = 0.50
# The driver bounds its own waits; this bound only keeps a stuck driver from outliving the test.
DRIVER_SECONDS = 570


def sanitized(binary):
    """Whether binary carries AddressSanitizer, whose quarantine of freed memory makes the
    resident size grow for reasons of its own."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class SoakTest(unittest.TestCase):
    def test_a_minute_of_mixed_traffic_on_every_route(self):
        binary = os.environ["FRIENDLINK_BIN"]
        arguments = [sys.executable, SOAK, "--binary", binary, "--duration", str(DURATION_SECONDS),
                     "--connections", str(CONNECTIONS),
                     "--memory-growth-limit", str(MEMORY_GROWTH_LIMIT)]
        if sanitized(binary):
            arguments.append("--no-memory-check")
        driver = subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                text=True, timeout=DRIVER_SECONDS)
        print(driver.stdout, file=sys.stderr)
        self.assertEqual(driver.returncode, 0, driver.stdout)


if __name__ == "__main__":
    unittest.main()
