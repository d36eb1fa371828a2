"""Skips of the Python and system tests (tests/py, tests/system).

A test skips when something it needs is not there: a peer or tool (node and the npm peers of
tests/system/canboat and tests/py/grpcjs, chromium, unzip, busybox, h2load, ...) or a program the
build has not made. On a developer's machine that stays a skip. Under CI (CI=true) and in
scripts/test.sh (QEL_TESTS_STRICT=1) tests/conftest.py fails such a test instead, with the skip's
reason, which names what is missing: there scripts/setup.sh has installed every peer and tool and
the build has made every program, so a skip would only hide a test that never ran.

A condition of the machine itself, which CI may meet and nothing can install, stays a skip
everywhere; such a skip says so:

    pytestmark = pytest.mark.environment_skipif(sanitized_build(), reason="...")
    environment_skip("no network address besides loopback")       # in a test or a fixture
"""

import os

import pytest


class EnvironmentSkip(pytest.skip.Exception):
    """A skip for a condition of the machine, which stays a skip under CI."""

    __module__ = "builtins"  # reported as "EnvironmentSkip: reason", as pytest's own outcomes are


def environment_skip(reason: str) -> None:
    """Skips the running test for a condition of the machine, everywhere (CI included)."""
    __tracebackhide__ = True  # the skip is reported at the caller's line
    raise EnvironmentSkip(reason)


def _set(name: str) -> bool:
    return os.environ.get(name, "").strip().lower() not in ("", "0", "false", "no")


def strict() -> bool:
    """Whether a test that skips for something missing fails instead: under CI (CI=true, which CI
    services set) or when scripts/test.sh runs the tests (QEL_TESTS_STRICT=1)."""
    return _set("CI") or _set("QEL_TESTS_STRICT")
