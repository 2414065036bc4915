#!/usr/bin/python3
"""Runs every shell block of README.md and docs/*.md that is marked runnable (its fence opens
with "```sh runnable") from the top of the tree, each in a shell of its own with -euo pipefail.
The blocks name the release build as build/, so this runs against that build only. Exit 0 when
every block ends with status 0; otherwise each failing block's file, line and output."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^```sh runnable\s*$")


def blocks(path):
    """(first line number, text) of each runnable block of the file."""
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            start = i + 1
            end = next(j for j in range(start, len(lines)) if lines[j].startswith("```"))
            yield start + 1, "\n".join(lines[start:end]) + "\n"
            i = end
        i += 1


def main():
    files = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    ran = failed = 0
    for path in files:
        for line, text in blocks(path):
            ran += 1
            where = f"{path.relative_to(ROOT)}:{line}"
            try:
                done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=ROOT,
                                      capture_output=True, text=True, timeout=300,
                                      stdin=subprocess.DEVNULL)
                status, output = done.returncode, done.stdout + done.stderr
            except subprocess.TimeoutExpired as e:
                status, output = "time-out", str(e)
            if status != 0:
                failed += 1
                print(f"FAIL {where} (status {status}):\n{text}{output}", file=sys.stderr)
            else:
                print(f"ok   {where}")
    print(f"{ran - failed} passed, {failed} failed")
    return 1 if failed or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
