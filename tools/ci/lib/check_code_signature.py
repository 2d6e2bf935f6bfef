#!/usr/bin/env python3
"""Checks the code signature of a thin 64-bit Mach-O file, as far as a Mac's
kernel checks an ad hoc one before running it: the LC_CODE_SIGNATURE load
command points at a signature whose CodeDirectory hashes every page of the
file up to the signature, and each hash matches the page.

usage: check_code_signature.py MACHO_FILE
Prints what it found; exits 0 when the signature holds, 1 when not.
"""

import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_CODE_SIGNATURE = 0x1D
SUPERBLOB_MAGIC = 0xFADE0CC0
CODEDIRECTORY_MAGIC = 0xFADE0C02
CODEDIRECTORY_SLOT = 0
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def signature_location(data):
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        raise ValueError("not a thin 64-bit Mach-O file")
    offset = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, offset)
        if cmd == LC_CODE_SIGNATURE:
            return struct.unpack_from("<II", data, offset + 8)
        offset += cmdsize
    raise ValueError("no LC_CODE_SIGNATURE load command")


def code_directory(data, dataoff):
    magic, _, count = struct.unpack_from(">III", data, dataoff)
    if magic != SUPERBLOB_MAGIC:
        raise ValueError("signature is not an embedded signature blob")
    for index in range(count):
        slot, offset = struct.unpack_from(">II", data, dataoff + 12 + 8 * index)
        if slot == CODEDIRECTORY_SLOT:
            return dataoff + offset
    raise ValueError("signature has no code directory")


def check(path):
    with open(path, "rb") as f:
        data = f.read()
    dataoff, datasize = signature_location(data)
    if dataoff + datasize > len(data):
        raise ValueError("signature runs past the end of the file")
    cd = code_directory(data, dataoff)
    (magic, _, version, _, hash_offset, ident_offset, _, code_slots, code_limit,
     hash_size, hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", data, cd)
    if magic != CODEDIRECTORY_MAGIC:
        raise ValueError("code directory has a bad magic number")
    if hash_type not in HASHES:
        raise ValueError(f"unknown hash type {hash_type}")
    if code_limit != dataoff:
        raise ValueError(f"signature covers {code_limit} bytes, the code is {dataoff}")
    page = 1 << page_shift
    if code_slots != (code_limit + page - 1) // page:
        raise ValueError(f"{code_slots} page hashes for {code_limit} bytes in pages of {page}")
    for slot in range(code_slots):
        want = data[cd + hash_offset + slot * hash_size:cd + hash_offset + (slot + 1) * hash_size]
        got = HASHES[hash_type](data[slot * page:min((slot + 1) * page, code_limit)]).digest()
        if got[:hash_size] != want:
            raise ValueError(f"page {slot} does not match its hash")
    identifier = data[cd + ident_offset:data.index(b"\0", cd + ident_offset)].decode()
    print(f"{path}: signed as '{identifier}' (code directory version {version:#x}), "
          f"{code_slots} pages of {page} bytes, every hash matches")


def main(argv):
    if len(argv) != 1:
        print("usage: check_code_signature.py MACHO_FILE", file=sys.stderr)
        return 2
    try:
        check(argv[0])
    except (ValueError, struct.error, OSError) as error:
        print(f"{argv[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
