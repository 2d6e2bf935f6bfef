#!/usr/bin/env python3
"""Finds what a macOS compile of the agent cannot catch: Linux-only code
that compiles on the Mac but behaves differently there.

tools/build-macos compiles and links the agent and its unit tests for macOS
on every CI run, so a Linux-only call or constant that macOS lacks (pipe2,
accept4, dup3, epoll, inotify, eventfd, signalfd, timerfd, memfd_create,
prctl, SOCK_CLOEXEC, SOCK_NONBLOCK, O_PATH, O_TMPFILE, <linux/...> headers,
sendfile with Linux's arguments) fails that build; it is not checked here.
What the compile lets through, and this checks:

  - Linux-only paths in string literals ("/proc/self/exe", "/sys/...",
    "/dev/shm/..."): they compile anywhere and fail on the Mac at run time.
  - MSG_NOSIGNAL: the macOS 12 headers define it, so it compiles, but what
    Apple documents for keeping a write to a closed socket from raising
    SIGPIPE is the SO_NOSIGPIPE socket option; the agent uses the flag on
    Linux only and the option on the Mac.
  - Mac-only seams (--require): code that only the Mac compiles and whose
    absence compiles just as well, such as SO_NOSIGPIPE on the report socket.

This reads each file the way a macOS preprocessor would see its
conditionals: a name is fine inside a branch macOS never compiles
(`#if defined(__linux__)`, or the `#else` of `#if defined(__APPLE__)`) and
reported anywhere else. Conditions it cannot settle (`#ifdef HAVE_X`,
`__has_include`) count as compiled. Comments are skipped; string literals
are not.

usage: portability_check.py [--require FILE=TEXT]... FILE...

  --require FILE=TEXT  FILE must contain TEXT in a branch that is compiled
                       on macOS and only there (one whose condition names
                       __APPLE__ and holds on macOS).

Prints one "file:line: message" per finding; exits 1 when there is any,
2 on bad usage, else 0.
"""

import re
import sys

# Names that compile on macOS but do not do there what they do on Linux.
LINUX_BEHAVIOUR_WORDS = ["MSG_NOSIGNAL"]
# Paths that exist only on Linux (in string literals, where code names them).
LINUX_ONLY_PATHS = ["/proc", "/sys", "/dev/shm"]
LINUX_ONLY_PATTERN = re.compile(
    r"(?<![A-Za-z0-9_])(?:"
    + "|".join(re.escape(w) for w in LINUX_BEHAVIOUR_WORDS)
    + r")(?![A-Za-z0-9_])"
    + r"|(?<![A-Za-z0-9_.])(?:" + "|".join(re.escape(p) for p in LINUX_ONLY_PATHS) + r")(?![A-Za-z0-9_])"
)

# What macOS defines, as far as these checks are concerned. Any other
# platform macro named in a condition is undefined there.
MACOS_DEFINED = {"__APPLE__": 1, "__MACH__": 1}
OTHER_PLATFORM_MACROS = {
    "__linux__", "__linux", "linux", "__gnu_linux__", "__ANDROID__",
    "_WIN32", "_WIN64", "__FreeBSD__", "__NetBSD__", "__OpenBSD__", "__sun",
}

UNKNOWN = None  # a condition this checker cannot settle


def strip_comments(text):
    """Blanks out comments, keeping line breaks and string literals."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            while i < n and text[i] != "\n":
                i += 1
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def logical_lines(text):
    """Yields (first line number, joined text, the physical lines) with
    backslash-newlines joined."""
    pending, start = [], None
    for number, line in enumerate(text.split("\n"), 1):
        if start is None:
            start = number
        pending.append(line)
        if line.endswith("\\"):
            continue
        yield start, " ".join(part.rstrip("\\") for part in pending), pending
        pending, start = [], None
    if pending:
        yield start, " ".join(part.rstrip("\\") for part in pending), pending


# --- Conditions: a tiny evaluator with three values (True, False, UNKNOWN).

TOKEN = re.compile(r"\s*(defined|\|\||&&|!|\(|\)|[A-Za-z_][A-Za-z0-9_]*|\d+[A-Za-z]*|\S)")


def tokenize(expression):
    tokens, pos = [], 0
    while pos < len(expression):
        match = TOKEN.match(expression, pos)
        if not match:
            break
        tokens.append(match.group(1))
        pos = match.end()
    return tokens


def macro_value(name):
    if name in MACOS_DEFINED:
        return True
    if name in OTHER_PLATFORM_MACROS:
        return False
    return UNKNOWN


def evaluate(expression):
    tokens = tokenize(expression)
    position = [0]

    def peek():
        return tokens[position[0]] if position[0] < len(tokens) else None

    def take():
        token = peek()
        position[0] += 1
        return token

    def primary():
        token = take()
        if token == "!":
            value = primary()
            return UNKNOWN if value is UNKNOWN else not value
        if token == "(":
            value = disjunction()
            if take() != ")":
                raise ValueError
            return value
        if token == "defined":
            if peek() == "(":
                take()
                name = take()
                if take() != ")":
                    raise ValueError
            else:
                name = take()
            return macro_value(name)
        if token is None:
            raise ValueError
        if token[0].isdigit():
            digits = re.match(r"\d+", token).group(0)
            return int(digits) != 0
        if re.match(r"[A-Za-z_]", token):
            if peek() == "(":
                raise ValueError  # __has_include(...) and friends
            return macro_value(token)
        raise ValueError

    def conjunction():
        value = primary()
        while peek() == "&&":
            take()
            right = primary()
            if value is False or right is False:
                value = False
            elif value is UNKNOWN or right is UNKNOWN:
                value = UNKNOWN
        return value

    def disjunction():
        value = conjunction()
        while peek() == "||":
            take()
            right = conjunction()
            if value is True or right is True:
                value = True
            elif value is UNKNOWN or right is UNKNOWN:
                value = UNKNOWN
        return value

    try:
        value = disjunction()
        return value if peek() is None else UNKNOWN
    except ValueError:
        return UNKNOWN


class Branch:
    """One #if group being read: what its current branch means on macOS."""

    def __init__(self, condition, names_apple):
        self.earlier = []  # values of the branches already passed
        self.current = condition
        self.names_apple = names_apple
        self.group_names_apple = names_apple

    def next_branch(self, condition, names_apple):
        self.earlier.append(self.current)
        if any(value is True for value in self.earlier):
            self.current = False
        elif all(value is False for value in self.earlier):
            self.current = condition
        else:
            self.current = False if condition is False else UNKNOWN
        self.names_apple = names_apple
        self.group_names_apple = self.group_names_apple or names_apple


DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")


def scan(path, text):
    """Yields (line, code, compiled on macOS, in an Apple-only branch)."""
    stack = []
    for number, line, physical in logical_lines(strip_comments(text)):
        directive = DIRECTIVE.match(line)
        if directive:
            keyword, rest = directive.group(1), directive.group(2).strip()
            if keyword == "ifdef":
                rest = "defined(" + rest + ")"
            elif keyword == "ifndef":
                rest = "!defined(" + rest + ")"
            names_apple = "__APPLE__" in rest or "__MACH__" in rest
            if keyword in ("if", "ifdef", "ifndef"):
                stack.append(Branch(evaluate(rest), names_apple))
            elif keyword == "elif" and stack:
                stack[-1].next_branch(evaluate(rest), names_apple)
            elif keyword == "else" and stack:
                # The #else of a test on __APPLE__ (say, of "!defined(__APPLE__)")
                # is as much an Apple branch as the test itself.
                stack[-1].next_branch(True, stack[-1].group_names_apple)
            elif keyword == "endif" and stack:
                stack.pop()
            continue
        compiled = all(branch.current is not False for branch in stack)
        apple_only = compiled and any(
            branch.current is True and branch.names_apple for branch in stack)
        for offset, code in enumerate(physical):
            yield number + offset, code, compiled, apple_only


def check(path, requirements):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
    except OSError as error:
        return [f"{path}: cannot read: {error.strerror}"]
    findings = []
    found = {wanted: False for wanted in requirements}
    for number, code, compiled, apple_only in scan(path, text):
        if compiled:
            for match in LINUX_ONLY_PATTERN.finditer(code):
                findings.append(
                    f"{path}:{number}: Linux-only '{match.group(0)}' outside a Linux-only branch")
        if apple_only:
            for wanted in requirements:
                if re.search(r"(?<![A-Za-z0-9_])" + re.escape(wanted) + r"(?![A-Za-z0-9_])", code):
                    found[wanted] = True
    for wanted, seen in found.items():
        if not seen:
            findings.append(f"{path}: no __APPLE__ branch uses '{wanted}'")
    return findings


def main(argv):
    requirements = {}
    files = []
    args = iter(argv)
    for arg in args:
        if arg == "--require":
            value = next(args, None)
            if value is None or "=" not in value:
                print("usage: portability_check.py [--require FILE=TEXT]... FILE...",
                      file=sys.stderr)
                return 2
            path, wanted = value.split("=", 1)
            requirements.setdefault(path, []).append(wanted)
            if path not in files:
                files.append(path)
        elif arg not in files:
            files.append(arg)
    if not files:
        print("usage: portability_check.py [--require FILE=TEXT]... FILE...", file=sys.stderr)
        return 2
    findings = []
    for path in files:
        findings += check(path, requirements.get(path, []))
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
