"""`cmake --install` of the build into an empty prefix: the two daemons and nothing else (no test
program, benchmark or library), runnable from there; `--strip` drops their symbol tables but keeps
the exported names that crash backtraces print."""
import os
import subprocess

import pytest

BUILD_DIR = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DAEMONS = ("bin/qel", "bin/qel-supervisor")


def install(prefix, *options):
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix), *options], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    return sorted(os.path.relpath(os.path.join(top, name), prefix)
                  for top, _, names in os.walk(prefix) for name in names)


def sections(path):
    out = subprocess.run(["readelf", "--wide", "--section-headers", path], check=True,
                         capture_output=True, text=True).stdout
    return {field for line in out.splitlines() for field in line.split() if field.startswith(".")}


def exported_names(path):
    return subprocess.run(["nm", "--dynamic", "--defined-only", "--demangle", path], check=True,
                          capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The plain and the stripped installation, each into an empty prefix."""
    plain, stripped = tmp_path_factory.mktemp("plain"), tmp_path_factory.mktemp("stripped")
    return {"plain": (plain, install(plain)), "stripped": (stripped, install(stripped, "--strip"))}


@pytest.mark.parametrize("kind", ["plain", "stripped"])
def test_installs_the_two_daemons_and_nothing_else(installed, kind):
    prefix, files = installed[kind]
    assert files == sorted(DAEMONS)
    for daemon in DAEMONS:
        path = os.path.join(prefix, daemon)
        assert os.access(path, os.X_OK)
        # Runs from the prefix: its libraries are found without the build tree.
        result = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30,
                                cwd=prefix, env={"PATH": "/usr/bin:/bin"})
        assert result.returncode == 0, result.stderr
        assert "--daemon" in result.stdout


@pytest.mark.parametrize("daemon", DAEMONS)
def test_strip_drops_the_symbol_table_and_keeps_the_backtrace_names(installed, daemon):
    plain = os.path.join(installed["plain"][0], daemon)
    stripped = os.path.join(installed["stripped"][0], daemon)
    assert ".symtab" in sections(plain) and ".debug_line" in sections(plain)
    assert ".symtab" not in sections(stripped) and not any(s.startswith(".debug") for s in sections(stripped))
    assert os.path.getsize(stripped) < os.path.getsize(plain)
    # The daemons export their own functions (ENABLE_EXPORTS) for the crash reports' backtraces.
    names = exported_names(stripped)
    assert "qel::" in names
    assert names == exported_names(plain)
