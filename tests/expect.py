# SPDX-License-Identifier: Apache-2.0
"""What the script-driven tests share: the failures so far, and expect(),
which records and prints a failure and lets the run go on."""

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
