#!/usr/bin/env python3
"""Compiles the agent's product sources once more, the way a cross build
compiled them, but with the C++ library's macOS availability markings on,
so that a use of a part of the C++ library that the Mac's own libc++ lacks
at the build's deployment target is a compile error, as it is for Apple's
compiler against the system's libc++.

Zig's libc++ is linked into the cross-built binary, so Zig switches the
markings off (it defines _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS);
the release build links the system's libc++ and keeps them. Undefining the
macro after Zig's own definitions turns them back on, and
libcxx_apple_availability.h adds those Apple has made since Zig's libc++;
the target (and so the deployment target) and every other flag stay as the
build had them.
Zig's driver insists on an object file, so each file is compiled to one in
a scratch folder rather than only checked.

With --calls-fixture it first checks that the build refuses a call to the
system newer than its deployment target even where warnings are not errors
(the agent's warnings make that one an error on every Apple target): the
fixture is compiled with a product source's flags less -Werror.

usage: check_library_availability.py BUILD_DIR SCRATCH_DIR --fixture FILE
                                     --calls-fixture FILE
  BUILD_DIR    a cross build for one architecture, configured with
               CMAKE_EXPORT_COMPILE_COMMANDS (tools/build-macos does)
  --fixture    a source whose lines ending in "// unavailable" use parts the
               target's libc++ lacks: it must fail at exactly those lines,
               or the check proves nothing
  --calls-fixture
               a source whose lines ending in "// newer" call what is newer
               than the deployment target: it must fail at exactly those
Prints the compiler's messages for what fails; exits 0 when the fixtures
failed as marked and every product source compiled, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

MARKINGS_ON = ["-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS", "-include",
               os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "libcxx_apple_availability.h")]
JOBS = 2


def is_product(path):
    """agent/*.cc except the unit tests and their helpers."""
    name = os.path.basename(path)
    return (os.path.basename(os.path.dirname(path)) == "agent"
            and name.endswith(".cc")
            and not name.endswith("_test.cc")
            and not name.startswith("test_util"))


def command_for(entry, source, obj, extra, dropped=()):
    """The entry's compile command for `source`, writing `obj`, with `extra`
    flags added and the flags in `dropped` left out."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg in dropped:
            continue
        out.append(source if arg == entry["file"] else arg)
    return out + extra + ["-o", obj]


def compile_one(entry, source, obj, extra=MARKINGS_ON, dropped=()):
    result = subprocess.run(command_for(entry, source, obj, extra, dropped),
                            cwd=entry["directory"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def fixture_fails_as_marked(entry, fixture, mark, expected, obj, extra=MARKINGS_ON, dropped=()):
    """Compiles `fixture` with `entry`'s flags; true when it fails at exactly
    the lines holding `mark`, each error's text containing `expected`."""
    fixture = os.path.abspath(fixture)
    with open(fixture) as f:
        marked = {n for n, line in enumerate(f, 1) if line.rstrip().endswith(mark)}
    status, output = compile_one(entry, fixture, obj, extra, dropped)
    pattern = re.compile(r"^%s:(\d+):\d+: error: (.*)$" % re.escape(fixture), re.M)
    errors = {int(m.group(1)): m.group(2) for m in pattern.finditer(output)}
    if status == 0 or set(errors) != marked or \
            not all(expected in text for text in errors.values()):
        print("the fixture %s must fail at lines %s, each with '%s'; it failed at %s:"
              % (os.path.relpath(fixture), sorted(marked), expected, sorted(errors) or "none"))
        print(output)
        return False
    for line in sorted(errors):
        print("%s line %d: error: %s" % (os.path.relpath(fixture), line, errors[line]))
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("scratch_dir")
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--calls-fixture", required=True)
    options = parser.parse_args()

    with open(os.path.join(options.build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if is_product(e["file"])]
    if not entries:
        print("no product sources in %s/compile_commands.json" % options.build_dir)
        return 1
    # The fixtures first, with the flags of a product source.
    ok = fixture_fails_as_marked(entries[0], options.fixture, "// unavailable", "is unavailable",
                                 os.path.join(options.scratch_dir, "fixture.o"))
    ok = fixture_fails_as_marked(entries[0], options.calls_fixture, "// newer",
                                 "is only available on macOS",
                                 os.path.join(options.scratch_dir, "calls-fixture.o"),
                                 extra=[], dropped=("-Werror",)) and ok

    def check(entry):
        obj = os.path.join(options.scratch_dir, os.path.basename(entry["file"]) + ".o")
        return entry["file"], compile_one(entry, entry["file"], obj)

    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for source, (status, output) in pool.map(check, entries):
            if status != 0:
                print("%s does not compile against the Mac's libc++:" % os.path.relpath(source))
                print(output)
                ok = False
    if ok:
        print("%d product sources compile with the availability markings on" % len(entries))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
