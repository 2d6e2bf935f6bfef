#!/usr/bin/env python3
"""Reads GitHub workflow files (and Markdown files with the commands people
run) for what the runners would refuse or let slip, and prints
"file:line: rule: what" for each finding:

- node20: a JavaScript action whose major declares a Node runtime the
  runners no longer have (actions/checkout before v5, upload-artifact
  before v6, download-artifact before v7); a ref pinned to a commit hash
  is judged by the version in the comment after it ("@<hash> # v5.0.0"),
  and one without a version there cannot be judged, so it is reported too;
- release-image: a macOS image that a release job builds on (a job of a
  workflow started only by pushing tags) but no job that a pull request
  starts runs on, so a warning only that image's compiler raises would
  first appear in a release;
- sysroot: a CMake configure run on a Mac (in a job on a macos-* runner,
  or in a Markdown code block under a heading that names the Mac, or one
  that runs brew or xcrun) that does not name the SDK with
  -DCMAKE_OSX_SYSROOT: CMake 4 passes none by default, and whether the
  toolchain's own clang finds one is not documented. It is reported at
  the command's last line.

usage: check_workflow_runners.py FILE...   (.yml/.yaml workflows, .md)
Exits 1 when it found anything, 0 when not.
"""
import re
import sys

import yaml

# The first major of each action that declares Node 24.
NODE24_MAJOR = {
    "actions/checkout": 5,
    "actions/upload-artifact": 6,
    "actions/download-artifact": 7,
}
HASH = re.compile(r"^[0-9a-f]{40}$")
VERSION = re.compile(r"^v?(\d+)(\.\d+)*$")
COMMENT_VERSION = re.compile(r"#\s*v(\d+)(\.\d+)*\b")
MATRIX_VALUE = re.compile(r"^\$\{\{\s*matrix\.([A-Za-z0-9_-]+)\s*\}\}$")
# cmake's modes other than configuring a build tree.
NOT_CONFIGURE = {"--build", "--install", "--open", "--version", "--help", "-E", "-P", "--find-package", "--workflow"}
SYSROOT = re.compile(r"""^"?-DCMAKE_OSX_SYSROOT(:[A-Z]+)?=["']?[^\s"']""")
MAC_HEADING = re.compile(r"\b(Mac|macOS)\b")
MAC_TOOL = re.compile(r"(^|[\s;&|(])(brew|xcrun)\s")


def mapping(node):
    """The node's keys and values by key name (a mapping node) or {}."""
    if isinstance(node, yaml.MappingNode):
        return {key.value: (key, value) for key, value in node.value}
    return {}


def value_of(node, name):
    entry = mapping(node).get(name)
    return entry[1] if entry else None


def scalars_in(node):
    if isinstance(node, yaml.ScalarNode):
        return [node.value]
    if isinstance(node, yaml.SequenceNode):
        return [item.value for item in node.value if isinstance(item, yaml.ScalarNode)]
    return []


def runner_labels(job):
    """The runner labels a job may run on, its matrix expanded; with the
    node to report them at."""
    runs_on = value_of(job, "runs-on")
    if runs_on is None:
        return [], None
    labels = []
    for text in scalars_in(runs_on) or scalars_in(value_of(runs_on, "labels")):
        match = MATRIX_VALUE.match(text.strip())
        if not match:
            labels.append(text)
            continue
        matrix = value_of(value_of(job, "strategy"), "matrix")
        labels += scalars_in(value_of(matrix, match.group(1)))
        include = value_of(matrix, "include")
        for item in include.value if isinstance(include, yaml.SequenceNode) else []:
            labels += scalars_in(value_of(item, match.group(1)))
    return labels, runs_on


def is_mac(label):
    return label.startswith("macos")


def triggers(on):
    if isinstance(on, yaml.ScalarNode):
        return {on.value: None}
    if isinstance(on, yaml.SequenceNode):
        return {item.value: None for item in on.value}
    return {key.value: value for key, value in on.value} if isinstance(on, yaml.MappingNode) else {}


def started_only_by_tags(on):
    events = triggers(on)
    push = events.get("push")
    return (list(events) == ["push"] and value_of(push, "tags") is not None
            and value_of(push, "branches") is None and value_of(push, "branches-ignore") is None)


def commands(text, first_line):
    """Yields (first line, last line, words) for each command line of a
    shell script, continuation lines joined."""
    lines = text.split("\n")
    index = 0
    while index < len(lines):
        start = index
        joined = lines[index]
        while joined.endswith("\\") and index + 1 < len(lines):
            index += 1
            joined = joined[:-1] + " " + lines[index]
        index += 1
        words = joined.split()
        if words and not words[0].startswith("#"):
            yield first_line + start, first_line + index - 1, words


def lines_text(start, end):
    return f"line {start}" if start == end else f"lines {start}-{end}"


def unnamed_sysroot_configures(text, first_line):
    for start, end, words in commands(text, first_line):
        if words[0] != "cmake" or len(words) < 2 or words[1] in NOT_CONFIGURE:
            continue
        if not any(SYSROOT.match(word) for word in words):
            yield start, end


def action_finding(uses, line_text):
    action, _, ref = uses.value.partition("@")
    first = NODE24_MAJOR.get(action)
    if first is None:
        return None
    version = VERSION.match(ref)
    if HASH.match(ref):
        version = COMMENT_VERSION.search(line_text)
        if not version:
            return f"{action} pinned to {ref} with no version in a comment after it: its runtime cannot be told"
    if not version:
        return f"{action}@{ref}: not a version; use v{first} or later"
    if int(version.group(1)) < first:
        return (f"{action}@{ref} is older than v{first}, the first major that declares Node 24 "
                f"(the runners force Node 24 and have dropped Node 20); use v{first} or later")
    return None


def check_workflow(path, findings, release_images, tested_images):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    root = yaml.compose(text)

    def report(line, rule, what):
        findings.append(f"{path}:{line}: {rule}: {what}")

    release = started_only_by_tags(value_of(root, "on"))
    pull_request = "pull_request" in triggers(value_of(root, "on"))
    jobs = value_of(root, "jobs")
    for job_key, job in (jobs.value if isinstance(jobs, yaml.MappingNode) else []):
        labels, runs_on = runner_labels(job)
        on_mac = any(is_mac(label) for label in labels)
        if release:
            release_images += [(path, runs_on.start_mark.line + 1, job_key.value, label)
                               for label in labels if is_mac(label)]
        if pull_request:
            tested_images.update(labels)
        steps = value_of(job, "steps")
        for step in (steps.value if isinstance(steps, yaml.SequenceNode) else []):
            uses = value_of(step, "uses")
            if uses is not None:
                line = uses.start_mark.line
                what = action_finding(uses, lines[line])
                if what:
                    report(line + 1, "node20", what)
            run = value_of(step, "run")
            if run is not None and on_mac:
                # A block scalar's text starts on the line after its indicator.
                first_line = run.start_mark.line + (2 if run.style in ("|", ">") else 1)
                for start, end in unnamed_sysroot_configures(run.value, first_line):
                    report(end, "sysroot", f"the cmake configure on {lines_text(start, end)} runs on a Mac without "
                           '-DCMAKE_OSX_SYSROOT="$(xcrun --show-sdk-path)"')


def check_markdown(path, findings):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    heading = ""
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("#"):
            heading = line
        if not line.startswith("```"):
            index += 1
            continue
        end = index + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        block = "\n".join(lines[index + 1:end])
        if MAC_HEADING.search(heading) or MAC_TOOL.search(block):
            for start, last in unnamed_sysroot_configures(block, index + 2):
                findings.append(f"{path}:{last}: sysroot: the cmake configure on {lines_text(start, last)}, a command "
                                'for a Mac, does not name the SDK with -DCMAKE_OSX_SYSROOT="$(xcrun --show-sdk-path)"')
        index = end + 1


def main(paths):
    findings = []
    release_images = []
    tested_images = set()
    for path in paths:
        if path.endswith(".md"):
            check_markdown(path, findings)
        else:
            check_workflow(path, findings, release_images, tested_images)
    tested_macs = ", ".join(sorted(label for label in tested_images if is_mac(label))) or "none"
    for path, line, job, image in release_images:
        if image not in tested_images:
            findings.append(f"{path}:{line}: release-image: job {job} builds releases on {image}, but no job a "
                            f"pull request starts runs there (their macOS images: {tested_macs})")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
