#!/usr/bin/env python3
"""Sanitizer reports of the programs that the system tests start.

    sanitizer_reports.py --clear DIR   empties DIR before the tests
    sanitizer_reports.py DIR           fails, showing them, if any report is in DIR

The tests point ASan's and UBSan's log_path into DIR, so that a report from
a process whose exit status no test reads (a daemon killed at the end of a
test, a forked child) still fails the run.
"""

import os
import shutil
import sys


def main():
    clear = sys.argv[1] == "--clear"
    path = sys.argv[-1]
    if clear:
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return 0
    reports = sorted(os.listdir(path)) if os.path.isdir(path) else []
    for name in reports:
        print("==== %s" % name)
        with open(os.path.join(path, name), errors="replace") as f:
            print(f.read())
    if reports:
        print("%d sanitizer report(s)" % len(reports), file=sys.stderr)
        return 1
    print("no sanitizer reports")
    return 0


if __name__ == "__main__":
    sys.exit(main())
