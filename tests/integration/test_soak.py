"""A minute of the soak in bench/soak.py against the binary under test: mixed traffic on every
route at 256 keep-alive connections, each answer checked against what its request must get, no
transport errors, the connections really held by the service, and its resident memory compared
between the end of the warm-up and the end of the run.

The driver starts its own MariaDB server, stand-ins and service, so this module needs no fixture.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get(
    "FRIENDLINK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")),
    "bench"))

import soak  # noqa: E402

DURATION_SECONDS = 60
CONNECTIONS = 256
# The resident size is compared, as in the long soak, between the end of the warm-up (here six
# seconds) and the end. Within one minute the allocator's arenas (one per worker thread, up to
# eight per core) are still filling and the pool's connections still growing in number: healthy
# runs grow by about 10 % here, while over ten minutes the growth flattens out. So the bound is
# looser than the long soak's 10 %; a leak of a hundred bytes or so per request still exceeds it.
MEMORY_GROWTH_LIMIT = 0.50


def sanitized(binary):
    """Whether binary carries AddressSanitizer, whose quarantine of freed memory makes the
    resident size grow for reasons of its own."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class SoakTest(unittest.TestCase):
    def test_a_minute_of_mixed_traffic_on_every_route(self):
        binary = os.environ["FRIENDLINK_BIN"]
        report = soak.run(binary, duration=DURATION_SECONDS, connections=CONNECTIONS,
                          memory_growth_limit=MEMORY_GROWTH_LIMIT,
                          check_memory=not sanitized(binary))
        print(report.text(), file=sys.stderr)
        self.assertEqual(report.failures(), [], report.text())


if __name__ == "__main__":
    unittest.main()
