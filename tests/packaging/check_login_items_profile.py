#!/usr/bin/env python3
"""Checks the Managed Login Items profile an admin deploys before the
package (packaging/macos/managed-login-items.mobileconfig): a configuration
profile for the whole Mac whose one payload, of type
com.apple.servicemanagement, holds one rule that manages the agent's job by
its label prefix (the job definition's own Label) for the Team ID the admin
fills in. Identifiers and UUIDs must be well-formed and distinct: a
management service refuses a profile with a malformed UUID, and replaces,
rather than adds, a payload that shares another's identifier.

Each check is first proved on the profile broken in one way per row of
BROKEN, each of which it must report, so a check that has stopped working
cannot pass.

usage: check_login_items_profile.py PROFILE JOB_DEFINITION
Prints "ok: ..." or "FAIL: ..." lines; exits 1 when any check failed.
"""

import copy
import plistlib
import re
import sys

PLACEHOLDER = "REPLACE_WITH_TEAM_ID"
UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
# A reverse-DNS name: dot-separated words of letters, digits and hyphens.
IDENTIFIER = re.compile(r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")


def is_text(value):
    return isinstance(value, str) and value.strip() != ""


def is_version_1(value):
    return isinstance(value, int) and not isinstance(value, bool) and value == 1


def problems(profile, label):
    """What is wrong with the profile (a parsed property list), for the job
    labelled `label`; empty when nothing is."""
    found = []

    def need(condition, what):
        if not condition:
            found.append(what)

    if not isinstance(profile, dict):
        return ["the profile is not a dictionary"]
    need(profile.get("PayloadType") == "Configuration", "the profile's PayloadType must be Configuration")
    need(is_version_1(profile.get("PayloadVersion")), "the profile's PayloadVersion must be the integer 1")
    need(profile.get("PayloadScope") == "System", "the profile's PayloadScope must be System")
    need(is_text(profile.get("PayloadDisplayName")), "the profile has no PayloadDisplayName")
    content = profile.get("PayloadContent")
    if not (isinstance(content, list) and len(content) == 1 and isinstance(content[0], dict)):
        return found + ["PayloadContent must hold exactly one payload"]
    payload = content[0]
    need(payload.get("PayloadType") == "com.apple.servicemanagement",
         "the payload's PayloadType must be com.apple.servicemanagement")
    need(is_version_1(payload.get("PayloadVersion")), "the payload's PayloadVersion must be the integer 1")
    need(is_text(payload.get("PayloadDisplayName")), "the payload has no PayloadDisplayName")

    uuids = [profile.get("PayloadUUID"), payload.get("PayloadUUID")]
    identifiers = [profile.get("PayloadIdentifier"), payload.get("PayloadIdentifier")]
    for whose, uuid, identifier in zip(("the profile's", "the payload's"), uuids, identifiers):
        need(isinstance(uuid, str) and UUID.match(uuid), "%s PayloadUUID is not a UUID: %r" % (whose, uuid))
        need(isinstance(identifier, str) and IDENTIFIER.match(identifier),
             "%s PayloadIdentifier is not a reverse-DNS name: %r" % (whose, identifier))
        need(isinstance(identifier, str) and identifier.startswith(label + "."),
             "%s PayloadIdentifier must begin with %s.: %r" % (whose, label, identifier))
    need(str(uuids[0]).upper() != str(uuids[1]).upper(), "the profile and its payload share a PayloadUUID")
    need(identifiers[0] != identifiers[1], "the profile and its payload share a PayloadIdentifier")

    rules = payload.get("Rules")
    if not (isinstance(rules, list) and len(rules) == 1 and isinstance(rules[0], dict)):
        return found + ["Rules must hold exactly one rule"]
    rule = rules[0]
    need(rule.get("RuleType") == "LabelPrefix", "the rule's RuleType must be LabelPrefix (a Label rule did not take effect on macOS 13.0)")
    need(rule.get("RuleValue") == label, "the rule's RuleValue must be the job's label %s: %r" % (label, rule.get("RuleValue")))
    need(rule.get("TeamIdentifier") == PLACEHOLDER,
         "the rule's TeamIdentifier must be the placeholder %s, for the admin to replace: %r"
         % (PLACEHOLDER, rule.get("TeamIdentifier")))
    need(is_text(rule.get("Comment")), "the rule has no Comment")
    return found


def rule(profile):
    return profile["PayloadContent"][0]["Rules"][0]


def payload(profile):
    return profile["PayloadContent"][0]


def set_key(get, key, value):
    def change(profile):
        get(profile)[key] = value
    return change


def remove_key(get, key):
    def change(profile):
        del get(profile)[key]
    return change


def top(profile):
    return profile


def share_uuid(profile):
    payload(profile)["PayloadUUID"] = profile["PayloadUUID"].lower()


def share_identifier(profile):
    payload(profile)["PayloadIdentifier"] = profile["PayloadIdentifier"]


def second_payload(profile):
    profile["PayloadContent"].append(copy.deepcopy(payload(profile)))


# What a mistake would look like: (what, change, words the report must hold).
BROKEN = [
    ("a profile of another type", set_key(top, "PayloadType", "com.apple.servicemanagement"), "profile's PayloadType"),
    ("a profile for the user only", set_key(top, "PayloadScope", "User"), "PayloadScope"),
    ("a version given as text", set_key(top, "PayloadVersion", "1"), "profile's PayloadVersion"),
    ("no display name", remove_key(top, "PayloadDisplayName"), "profile has no PayloadDisplayName"),
    ("two payloads", second_payload, "exactly one payload"),
    ("a payload of another type", set_key(payload, "PayloadType", "com.apple.loginitems.managed"), "payload's PayloadType"),
    ("a payload UUID cut short", set_key(payload, "PayloadUUID", "F5E7C00E-47E5-4134-BD5D"), "payload's PayloadUUID is not a UUID"),
    ("one UUID for both", share_uuid, "share a PayloadUUID"),
    ("one identifier for both", share_identifier, "share a PayloadIdentifier"),
    ("an identifier of another vendor", set_key(top, "PayloadIdentifier", "com.example.login-items"), "must begin with"),
    ("a Label rule", set_key(rule, "RuleType", "Label"), "RuleType"),
    ("a prefix that is not the job's label", set_key(rule, "RuleValue", "com.kestrow"), "RuleValue"),
    ("a Team ID filled in", set_key(rule, "TeamIdentifier", "ABCDE12345"), "placeholder"),
    ("no comment", remove_key(rule, "Comment"), "no Comment"),
]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_login_items_profile.py PROFILE JOB_DEFINITION")
    with open(sys.argv[2], "rb") as f:
        label = plistlib.load(f)["Label"]
    try:
        with open(sys.argv[1], "rb") as f:
            profile = plistlib.load(f, fmt=plistlib.FMT_XML)
    except Exception as e:  # plistlib raises several kinds
        print("FAIL: %s is not a well-formed XML property list: %s" % (sys.argv[1], e))
        return 1
    failures = 0
    for what, change, words in BROKEN:
        broken = copy.deepcopy(profile)
        change(broken)
        # As a file would hold it, so that only what a file can say counts.
        found = problems(plistlib.loads(plistlib.dumps(broken)), label)
        if not any(words in problem for problem in found):
            print("FAIL: the check misses %s (it says: %s)" % (what, "; ".join(found) or "nothing"))
            failures += 1
    if failures == 0:
        print("ok: the profile check reports each of %d broken profiles" % len(BROKEN))
    found = problems(profile, label)
    for problem in found:
        print("FAIL: %s: %s" % (sys.argv[1], problem))
    if not found:
        print("ok: %s: one com.apple.servicemanagement payload, a LabelPrefix rule for %s with the Team ID "
              "placeholder %s; UUIDs and identifiers well-formed and distinct" % (sys.argv[1], label, PLACEHOLDER))
    return 1 if failures or found else 0


if __name__ == "__main__":
    sys.exit(main())
