"""pytest's side of the package's suite: what tests/system/board.py's main()
does for the programs' suites, before any test runs.

* --bindir DIR (the built programs, required), --program NAME=PATH (a
  program built elsewhere, repeatable) and --emulator 'CMD ARGS' (qemu-user
  for the board's build) set board.Options, as board.parse_args does.
* The run moves into private network and mount namespaces (board.enter_board);
  without root it cannot, and the whole run is a skip: status 77.
* The status then says what ran. pytest's own 0 for a run in which every
  test skipped (or 5 when a whole module skipped at collection) becomes 77,
  so a run that checked nothing is never taken for a pass; 5 with nothing
  collected and nothing skipped (no test found at all) becomes 1, a failure;
  a failure, an error or an interruption keeps pytest's status.
"""

import os
import shlex
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, ".."))

import board  # noqa: E402

NOT_ROOT = "SKIP: the system tests need root for their namespaces"


def pytest_addoption(parser):
    group = parser.getgroup("kelvaro", "the built programs that the package is checked against")
    group.addoption("--bindir", help="the directory of the built kelvaro and kelvaro-send "
                    "(required)")
    group.addoption("--program", action="append", default=[], metavar="NAME=PATH",
                    help="a program built outside --bindir (repeatable)")
    group.addoption("--emulator", default="", metavar="'CMD ARGS'",
                    help="runs the built programs, as qemu-arm for the board's build")


class Tally:
    """What the run's reports say: tests that passed, skips, failures."""

    def __init__(self):
        self.passed = 0
        self.skipped = 0
        self.failed = 0

    def pytest_collectreport(self, report):
        if report.skipped:
            self.skipped += 1
        elif report.failed:
            self.failed += 1

    def pytest_runtest_logreport(self, report):
        if report.skipped:
            self.skipped += 1
        elif report.failed:
            self.failed += 1
        elif report.when == "call":
            self.passed += 1


def pytest_configure(config):
    config.pluginmanager.register(Tally(), "kelvaro-tally")


def pytest_report_header(config):
    # The cases' tables are unittest subTests: pytest-subtests reports each
    # failing row and goes on to the next, as unittest does.
    if config.pluginmanager.hasplugin("subtests"):
        return "kelvaro: each failing subTest row reported on its own (pytest-subtests)"
    return ("kelvaro: pytest-subtests is missing (Debian's python3-pytest-subtests): a test "
            "ends at its first failing row, and a row that skips skips the rest")


def pytest_sessionstart(session):
    config = session.config
    bindir = config.getoption("bindir")
    if not bindir:
        raise pytest.UsageError("--bindir DIR (the directory of the built programs) is required")
    board.Options.bindir = os.path.abspath(bindir)
    for entry in config.getoption("program"):
        name, _, path = entry.partition("=")
        board.Options.programs[name] = os.path.abspath(path)
    board.Options.emulator = shlex.split(config.getoption("emulator"))
    if os.geteuid() != 0:
        # Before any test: pytest ends the run with this status and the reason.
        pytest.exit(NOT_ROOT, returncode=board.SKIP)
    board.enter_board()


def pytest_sessionfinish(session, exitstatus):
    tally = session.config.pluginmanager.get_plugin("kelvaro-tally")
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")

    def say(text):
        if reporter is not None:
            reporter.write_line(text)
        else:
            print(text, file=sys.stderr)

    nothing_ran = exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED) and \
        tally.passed == 0 and tally.failed == 0
    if nothing_ran and tally.skipped:
        say("SKIP: every test of the run skipped (the reasons are above): status %d"
            % board.SKIP)
        session.exitstatus = board.SKIP
    elif nothing_ran:
        say("FAIL: no test ran (none was found, or all were deselected), so nothing was "
            "checked: status 1")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
