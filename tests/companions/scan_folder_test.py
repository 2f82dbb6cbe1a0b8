#!/usr/bin/env python3
"""Runs a folder scan (varnimoc-scan-folder, or varnimoc-scan-folder.cmd
under --platform windows) over a folder of grids and of files that are not
grids, and checks that only the grids were written, each as the tool writes
it alone, that the CSV lines say so, with the stored statistics exactly as
the header holds them after the scan (cmd leaves them empty), and that the
exit status says whether a scan failed: 0 with files skipped, 1 once a file
fails (a link that leads nowhere; under cmd a name whose % it misreads or
that holds a quote), 2 for a FOLDER that is not one or with no varnimoc on
PATH. A name pattern takes only the files that match it. Each program is run
where it is given, so the test runs the scan as installed too.

    scan_folder_test.py --program companions/varnimoc-scan-folder --exe build/tool/varnimoc
    scan_folder_test.py --program companions/varnimoc-scan-folder.cmd \
        --exe build-windows/tool/varnimoc.exe --launcher wine --platform windows
"""

import argparse
import csv
import io
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, 'tests', 'data', 'sample.grid')
NO_CELL = 'skipped: its header promises no cell'
ANY_SKIP = 'skipped: (any reason)'
UNREAD = 'failed: cmd could not read the name'
EMPTY = [''] * 12  # the twelve values of a line for a file not scanned


def windows_path(path):
    """`path` as a Windows program sees it: itself on Windows, on Wine's Z: drive elsewhere."""
    return path if os.name == 'nt' else 'Z:' + path.replace('/', '\\')


def reads_back(text, bits):
    """Whether the decimal `text` rounds to the binary32 `bits` (ties to even)."""
    sign, exponent, fraction = bits >> 31, bits >> 23 & 0xFF, bits & 0x7FFFFF
    if exponent == 0xFF:
        return text == ('-' if sign else '') + ('nan' if fraction else 'inf')
    if text.startswith('-') != bool(sign):
        return False
    scale = max(exponent, 1) - 150
    x = Fraction(fraction | (0x800000 if exponent else 0)) * Fraction(2) ** scale
    half = Fraction(2) ** (scale - 1)
    low = x - (half / 2 if fraction == 0 and exponent > 1 else half)
    d = abs(Fraction(text))
    return low < d < x + half or (d in (low, x + half) and fraction % 2 == 0)


def header(ncols_bits, nrows_bits, nodata=-9999.0):
    return struct.pack('<II', ncols_bits, nrows_bits) + struct.pack('<10f', 0, 0, 1, nodata,
                                                                   0, 0, 0, 0, 0, 0)


def f32(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def grid(ncols, nrows, cells):
    return header(f32(ncols), f32(nrows)) + struct.pack('<%df' % len(cells), *cells)


def geotiff(folder):
    """A small GeoTIFF: GDAL's own where gdal_translate is there."""
    path = os.path.join(folder, 'dem.tif')
    if shutil.which('gdal_translate'):
        asc = os.path.join(folder, 'dem.asc')
        with open(asc, 'w') as f:
            f.write('ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3\n4 5 6\n')
        subprocess.run(['gdal_translate', '-q', '-of', 'GTiff', asc, path], check=True)
        os.remove(asc)
    else:
        with open(path, 'wb') as f:
            f.write(b'II*\0\x08\0\0\0' + bytes(range(200)))
    return path


# name -> (bytes, None for a grid to scan, else the status that the sh and
# the cmd recipe give it, None there for a scan). Every file but the grids
# must come out unwritten.
def fixtures(windows):
    sample = open(SAMPLE, 'rb').read()
    odd_name = 'b, c & d (old).grid' if windows else 'b, "c" d\nnew.grid'
    return {
        'a.grid': (sample, None),
        os.path.join('north', odd_name): (sample, None),
        # 2.9 columns count as 2; cmd takes whole numbers alone.
        'wide.grid': (grid(2.9, 2, [1, -9999, 3, 4]),
                      (None, 'skipped: ncols x nrows print as 2.9 x 2, not counts from 2 up')),
        # A grid that cmd cannot tell from one with no cell, and skips.
        'one row.grid': (grid(3, 1, [5, 6, 7]),
                         (None, 'skipped: ncols x nrows print as 3 x 1, not counts from 2 up')),
        'cut.grid': (sample[:100], ('skipped: 100 bytes, too short for its 5 x 4 cells',) * 2),
        'tiny.grid': (sample[:20], ('skipped: 20 bytes, shorter than a header',) * 2),
        'empty.grid': (b'', ('skipped: 0 bytes, shorter than a header',) * 2),
        'notes.txt': (b'elevation tiles of the north slope, 2024, see below\r\n',
                      (NO_CELL, ANY_SKIP)),
        'zero.grid': (header(0, f32(4)) + bytes(64),
                      (NO_CELL, 'skipped: ncols x nrows print as 0 x 4, not counts from 2 up')),
        # Just below 1: prints as 1, counts as 0.
        'almost.grid': (header(0x3F7FFFFF, f32(2)) + bytes(64),
                        (NO_CELL, 'skipped: ncols x nrows print as 1 x 2, not counts from 2 up')),
        'nan.grid': (header(0x7FC00000, f32(2)) + bytes(64),
                     (NO_CELL, 'skipped: ncols x nrows print as 1.#QNAN x 2, not counts from 2 up')),
        'negative.grid': (header(f32(-3), f32(2)) + bytes(64),
                          (NO_CELL, 'skipped: ncols x nrows print as -3 x 2, not counts from 2 up')),
        # 2^31 is no count; the largest float below it is, and lacks its cells.
        'huge.grid': (header(0x4F000000, f32(1)) + bytes(64),
                      (NO_CELL, 'skipped: ncols x nrows print as 2.14748e+009 x 1, '
                                'not counts from 2 up')),
        'below 2^31.grid': (header(0x4EFFFFFF, f32(2)) + bytes(64),
                            ('skipped: 112 bytes, too short for its 2147483520 x 2 cells',
                             'skipped: ncols x nrows print as 2.14748e+009 x 2, '
                             'not counts from 2 up')),
    }


def run_tool(launcher, exe, path):
    """The six values that the tool prints for a full scan of `path`."""
    out = subprocess.run(launcher + [exe, path, 'full'], stdin=subprocess.DEVNULL,
                         capture_output=True, check=True).stdout.decode().replace('\r\n', '\n')
    return [line.split(' : ')[1].rstrip(' ') for line in out.split('\n')[-8:-2]]


def stored_bits(data):
    """The bits of the six statistics that the header `data` stores."""
    return struct.unpack('<6I', data[24:48])


def scan(opts, scratch, args=('tiles',), tool=True):
    """(status, {name: row}, output) of the recipe run with `args` in
    `scratch`, with varnimoc on PATH or, if not `tool`, nowhere to be found."""
    launcher = shlex.split(opts.launcher)
    program = os.path.abspath(opts.program)
    exe_folder = os.path.dirname(os.path.abspath(opts.exe))
    env = {k: v for k, v in os.environ.items() if k != 'WINEPATH'}
    if opts.platform == 'windows':
        argv = launcher + ['cmd', '/c', windows_path(program)] + list(args)
        if tool:
            env.update(WINEPATH=windows_path(exe_folder),
                       PATH=exe_folder + os.pathsep + os.environ['PATH'])
    else:
        bin_folder = os.path.join(scratch, 'bin')
        os.makedirs(bin_folder, exist_ok=True)
        with open(os.path.join(bin_folder, 'varnimoc'), 'w') as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % ' '.join(
                shlex.quote(x) for x in launcher + [os.path.abspath(opts.exe)]))
        os.chmod(os.path.join(bin_folder, 'varnimoc'), 0o755)
        argv = [program] + list(args)  # as installed: run by its #! line
        env['PATH'] = bin_folder + os.pathsep + os.environ['PATH'] if tool else scratch
    done = subprocess.run(argv, cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True)
    text = done.stdout.decode('utf-8', 'surrogateescape')
    if opts.platform == 'windows':
        text = text.replace('\r\n', '\n').replace(windows_path(scratch) + '\\', '')
        text = text.replace('\\', '/')
    if args[:1] == ('--help',):
        return done.returncode, None, text
    rows = list(csv.reader(io.StringIO(text, newline='')))
    names = [row[0] for row in rows]
    if len(set(names)) != len(names):
        raise AssertionError('a file has more than one line:\n' + text)
    return done.returncode, {row[0]: row[1:] for row in rows}, text + done.stderr.decode()


def check(rows, expected, folder, failures):
    """Each file of `expected` ({name: (row or None for any skip, bytes or
    None)}) has its line and its bytes, and no line names another file."""
    for name, (row, data) in expected.items():
        shown = 'tiles/' + name.replace(os.sep, '/')
        got = rows.pop(shown, None)
        if got is None:
            failures.append('%r: no line' % shown)
        elif row is not None and got[:7] != row[:7]:
            failures.append('%r: %s, not %s' % (shown, got, row))
        elif row is not None and isinstance(row[7], int):  # the stored bits: read back exactly
            if len(got) != 13 or not all(reads_back(t, b) for t, b in zip(got[7:], row[7:])):
                failures.append('%r: stored %s, not the bits %s' % (shown, got[7:], row[7:]))
        elif row is not None and got != row:
            failures.append('%r: %s, not %s' % (shown, got, row))
        elif row is None and not got[0].startswith('skipped: '):
            failures.append('%r: %s, not skipped' % (shown, got))
        if data is not None:
            with open(os.path.join(folder, name), 'rb') as f:
                if f.read() != data:
                    failures.append('%r: its bytes are not as they should be' % shown)
    for name in rows:
        failures.append('%r: a line for no file' % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', required=True, help='the folder scan to run')
    parser.add_argument('--exe', required=True, help='varnimoc, put on PATH for the scan')
    parser.add_argument('--launcher', default='')
    parser.add_argument('--platform', choices=('posix', 'windows'), default='posix')
    opts = parser.parse_args()
    windows = opts.platform == 'windows'
    launcher = shlex.split(opts.launcher)
    failures = []
    output = ''
    with tempfile.TemporaryDirectory(prefix='varnimoc-scan-folder-') as scratch:
        folder = os.path.join(scratch, 'tiles')
        os.makedirs(os.path.join(folder, 'north'))
        expected = {}
        # A GeoTIFF reads as no cell; cmd's reason depends on its bytes.
        tif = os.path.relpath(geotiff(folder), folder)
        with open(os.path.join(folder, tif), 'rb') as f:
            expected[tif] = (None if windows else [NO_CELL] + EMPTY, f.read())
        scanned = None
        for name, (data, says) in fixtures(windows).items():
            path = os.path.join(folder, name)
            with open(path, 'wb') as f:
                f.write(data)
            says = says[windows] if says else None
            if says == ANY_SKIP:
                expected[name] = (None, data)
            elif says is None:  # a grid: scanned as the tool scans a copy of it alone
                copy = os.path.join(scratch, 'copy.grid')
                with open(copy, 'wb') as f:
                    f.write(data)
                values = run_tool(launcher, os.path.abspath(opts.exe), copy)
                with open(copy, 'rb') as f:
                    written = f.read()
                stored = [''] * 6 if windows else list(stored_bits(written))
                expected[name] = (['scanned'] + values + stored, written)
                scanned = expected[name]
            else:
                expected[name] = ([says] + EMPTY, data)
        if not windows:  # a link to a folder, as GIS folders hold: no file
            os.symlink('north', os.path.join(folder, 'north link'))
            expected['north link'] = (['skipped: not a file'] + EMPTY, None)

        # Grids and files skipped, none failed: status 0.
        status, rows, more = scan(opts, scratch)
        output += more
        if status != 0:
            failures.append('grids and files to skip: status %d, not 0' % status)
        check(rows, expected, folder, failures)

        # A file that fails turns the status to 1; the others are as before
        # (a grid scanned again holds the same bytes).
        if windows:  # cmd expands a % in a name; the file is named, unwritten
            broken = {'50%.grid': None, 'x%PATH%y.grid': None}
            if os.name != 'nt':  # and a quote, which Windows forbids in a name
                broken['q"b, c.grid'] = None
            for name in broken:
                with open(os.path.join(folder, name), 'wb') as f:
                    f.write(open(SAMPLE, 'rb').read())
                # cmd on Windows itself may read the name right, and scan it.
                broken[name] = ((scanned if os.name == 'nt' else
                                 ([UNREAD] + EMPTY, open(SAMPLE, 'rb').read())))
        else:  # a name that leads nowhere
            os.symlink('missing.grid', os.path.join(folder, 'dangling.grid'))
            broken = {'dangling.grid': (['failed: missing'] + EMPTY, None)}
        status, rows, more = scan(opts, scratch)
        output += more
        fails = any(row[0].startswith('failed: ') for row, _ in broken.values())
        if status != (1 if fails else 0):
            failures.append('with a file that fails: status %d' % status)
        check(rows, dict(expected, **broken), folder, failures)

        # A pattern takes only the names that match it.
        status, rows, more = scan(opts, scratch, ('tiles', '*.grid'))
        output += more
        grids = {'tiles/' + n.replace(os.sep, '/') for n in list(expected) + list(broken)
                 if n.endswith('.grid')}
        if set(rows) != grids:
            failures.append('with *.grid: lines for %s, not %s' % (sorted(rows), sorted(grids)))

        if not windows:  # a folder whose name find would take for an option
            dashed = os.path.join(scratch, '-tiles')
            os.rename(folder, dashed)
            try:
                status, rows, more = scan(opts, scratch, ('-tiles', '*.grid'))
            finally:
                os.rename(dashed, folder)
            output += more
            if set(rows) != {'./-' + name for name in grids}:
                failures.append('-tiles: lines for %s' % sorted(rows))

        # Wrong arguments, or no varnimoc to run, stop before any file.
        for what, args, tool in (('a FOLDER that is a file', ('tiles/a.grid',), True),
                                 ('no FOLDER', (), True),
                                 ('no varnimoc on PATH', ('tiles',), False)):
            status, rows, more = scan(opts, scratch, args, tool)
            output += more
            if status != 2 or rows:
                failures.append('%s: status %d, lines %s' % (what, status, list(rows)))
        # --help: the usage line and the statuses, on standard output.
        status, _, text = scan(opts, scratch, ('--help',))
        if status != 0 or not text.startswith('usage: varnimoc-scan-folder') \
                or 'Exit status: 0' not in text:
            failures.append('--help: status %d, output %r' % (status, text[:200]))
    if failures:
        print(output)
        print('\n'.join(failures))
        return 1
    print('the folder scan holds')
    return 0


if __name__ == '__main__':
    sys.exit(main())
