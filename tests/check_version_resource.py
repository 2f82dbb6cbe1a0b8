#!/usr/bin/env python3
"""Checks the version resource of a Windows executable: the fixed file and
product versions, and the strings that Windows shows in the file's properties.

    check_version_resource.py EXE --version 1.2.3 --string Key=Value ...
"""

import argparse
import struct
import sys

FIXED_SIGNATURE = 0xFEEF04BD


def string_value(data, key):
    """The value that follows `key` in a version resource's string table, or None."""
    needle = key.encode('utf-16-le') + b'\0\0'
    at = data.find(needle)
    if at < 0:
        return None
    at += len(needle)
    at += -at % 4  # values start on a 32-bit boundary, as sections are aligned
    end = at
    while data[end:end + 2] != b'\0\0':
        end += 2
    return data[at:end].decode('utf-16-le')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('exe')
    parser.add_argument('--version', required=True)
    parser.add_argument('--string', action='append', default=[])
    opts = parser.parse_args()
    with open(opts.exe, 'rb') as f:
        data = f.read()
    problems = []

    major, minor, patch = (int(p) for p in opts.version.split('.'))
    at = data.find(struct.pack('<I', FIXED_SIGNATURE))
    if at < 0:
        problems.append('no fixed file information')
    else:
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from('<4I', data, at + 8)
        want = ((major << 16) | minor, patch << 16)
        if (file_ms, file_ls) != want or (product_ms, product_ls) != want:
            problems.append('fixed versions %08x.%08x and %08x.%08x, expected %08x.%08x'
                            % (file_ms, file_ls, product_ms, product_ls, *want))

    for pair in opts.string:
        key, value = pair.split('=', 1)
        found = string_value(data, key)
        if found != value:
            problems.append('%s is %r, expected %r' % (key, found, value))

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
