"""Skips of the Python and system tests: a test that skips for something missing (a peer, a tool, a
program the build has not made) fails instead under CI and in scripts/test.sh, naming it; a skip for
a condition of the machine (pytest.mark.environment_skipif, skips.environment_skip) stays a skip.
See tests/skips.py."""

from types import SimpleNamespace

import pytest

from skips import EnvironmentSkip, strict

STRICT_NOTE = ("Under CI (CI=true) and scripts/test.sh (QEL_TESTS_STRICT=1) a test may not skip for something "
               "missing: scripts/setup.sh installs every peer and tool, the build makes every test program.")


class MissingRepr:
    """The failure a skip becomes: its reason, also on the summary line."""

    def __init__(self, reason: str):
        self.reprcrash = SimpleNamespace(message=f"missing: {reason}")

    def toterminal(self, out) -> None:
        out.line(self.reprcrash.message)
        out.line(STRICT_NOTE)

    def __str__(self) -> str:
        return f"{self.reprcrash.message}\n{STRICT_NOTE}"


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    # Before the skipif marks: a build whose tests cannot run here (a sanitizer build) skips them
    # also where it has not made their programs.
    for mark in item.iter_markers("environment_skipif"):
        if "reason" not in mark.kwargs or len(mark.args) != 1:
            raise TypeError("environment_skipif(condition, *, reason) takes one condition and a reason")
        if mark.args[0]:
            raise EnvironmentSkip(mark.kwargs["reason"], _use_item_location=True)  # as skipif does


def _missing(report) -> None:
    """Turns a skip report into a failure that gives the skip's reason."""
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = MissingRepr(reason.removeprefix("Skipped: "))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.skipped or hasattr(report, "wasxfail") or not strict():
        return
    if call.excinfo is not None and isinstance(call.excinfo.value, EnvironmentSkip):
        return
    _missing(report)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    # A whole file skipped at collection (pytest.skip(allow_module_level=True), importorskip).
    outcome = yield
    report = outcome.get_result()
    if report.skipped and strict():
        _missing(report)
