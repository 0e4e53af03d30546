"""Shared test settings.

``@pytest.mark.no_sanitizer("why")`` marks a test that cannot run under AddressSanitizer
(for instance one that caps the address space, which ASan's shadow memory exceeds);
``.ci/sanitize`` sets QUARNEL_SANITIZER=1 and such tests are skipped there with the reason.
"""

import os

import pytest

UNDER_SANITIZER = os.environ.get("QUARNEL_SANITIZER") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "no_sanitizer(reason): skipped under .ci/sanitize")


def pytest_collection_modifyitems(config, items):
    if not UNDER_SANITIZER:
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker is not None:
            reason = marker.args[0] if marker.args else "cannot run under a sanitizer"
            item.add_marker(pytest.mark.skip(reason=f"under a sanitizer: {reason}"))
