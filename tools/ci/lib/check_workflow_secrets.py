#!/usr/bin/env python3
"""Reads GitHub workflow files for the ways a secret leaks that the linter
does not see, and prints "file:line: what" for each finding:

- a secret or the workflow's token written into a run: script (${{ secrets.X }}
  or ${{ github.token }} is pasted into the script's text, and from there
  into a command line and, under tracing, the log): hand it to the step as
  an env: entry instead;
- a secret anywhere else but the value of an env: entry or an action's with:
  input;
- a trigger that runs with the repository's secrets on behalf of code or
  events from outside (pull_request_target, workflow_run);
- a workflow that uses secrets and starts on anything but a push, a manual
  dispatch or a schedule (a pull request, say);
- a workflow that uses secrets without top-level permissions that grant no
  write (write belongs to the one job that needs it).

With --scripts DIR, it also writes each run: script to DIR, as
<file>-<line>.sh with every ${{ ... }} replaced by a plain word, for
shellcheck.

usage: check_workflow_secrets.py [--scripts DIR] WORKFLOW...
Exits 1 when it found anything, 0 when not.
"""
import os
import re
import sys

import yaml

SECRET = re.compile(r"\$\{\{[^}]*\b(secrets\.|github\.token\b)")
USES_SECRETS = re.compile(r"\$\{\{[^}]*\bsecrets\.")
EXPRESSION = re.compile(r"\$\{\{.*?\}\}", re.S)
FROM_OUTSIDE = {"pull_request_target", "workflow_run"}
SECRET_TRIGGERS = {"push", "workflow_dispatch", "schedule"}


def scalars(node, path):
    """Yields (path, key node, scalar node) for every scalar under node."""
    if isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            if isinstance(value, yaml.ScalarNode):
                yield path + [key.value], key, value
            else:
                yield from scalars(value, path + [key.value])
    elif isinstance(node, yaml.SequenceNode):
        for index, value in enumerate(node.value):
            if isinstance(value, yaml.ScalarNode):
                yield path + [index], value, value
            else:
                yield from scalars(value, path + [index])


def top(root, name):
    for key, value in root.value:
        if key.value == name:
            return key, value
    return None, None


def triggers(node):
    """Yields (event name, node to report it at) for each event under on:."""
    if isinstance(node, yaml.ScalarNode):
        yield node.value, node
    elif isinstance(node, yaml.SequenceNode):
        for item in node.value:
            yield item.value, item
    elif isinstance(node, yaml.MappingNode):
        for key, _ in node.value:
            yield key.value, key


def grants_write(node):
    if node is None:
        return True  # the repository's default, which may be write
    if isinstance(node, yaml.ScalarNode):
        return node.value not in ("read-all", "{}", "")
    if isinstance(node, yaml.MappingNode):
        return any(value.value == "write" for _, value in node.value)
    return True


def check(path, scripts_dir):
    findings = []

    def report(node, what):
        findings.append(f"{path}:{node.start_mark.line + 1}: {what}")

    with open(path, encoding="utf-8") as f:
        root = yaml.compose(f)
    if not isinstance(root, yaml.MappingNode):
        return [f"{path}:1: not a workflow (no mapping at the top)"]

    uses_secrets = False
    for keys, key, value in scalars(root, []):
        text = value.value
        if USES_SECRETS.search(text):
            uses_secrets = True
        if keys[-1] == "run" and scripts_dir:
            script = EXPRESSION.sub("EXPRESSION", text)
            name = f"{os.path.basename(path)}-{key.start_mark.line + 1}.sh"
            with open(os.path.join(scripts_dir, name), "w", encoding="utf-8") as out:
                out.write("#!/bin/bash\n" + script)
        if not SECRET.search(text):
            continue
        if keys[-1] == "run":
            report(key, "a secret or the token in a run: script; pass it as an env: entry")
        elif len(keys) < 2 or keys[-2] not in ("env", "with"):
            report(key, "a secret outside an env: entry or an action's with: input")

    _, on = top(root, "on")
    for event, node in triggers(on):
        if event in FROM_OUTSIDE:
            report(node, f"{event} runs with the repository's secrets for code or events from outside")
        elif uses_secrets and event not in SECRET_TRIGGERS:
            report(node, f"uses secrets yet starts on {event}; only {', '.join(sorted(SECRET_TRIGGERS))} may start it")
    if uses_secrets:
        permissions_key, permissions = top(root, "permissions")
        if grants_write(permissions):
            report(permissions_key or root, "uses secrets without top-level permissions that grant no write")
    return findings


def main(argv):
    scripts_dir = None
    if argv[:1] == ["--scripts"]:
        scripts_dir, argv = argv[1], argv[2:]
    findings = []
    for path in argv:
        findings += check(path, scripts_dir)
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
