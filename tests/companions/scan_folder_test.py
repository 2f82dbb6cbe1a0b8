#!/usr/bin/env python3
"""Runs the folder-scanning recipe of the READMEs (scan_folder.sh from
README.md, or scan_folder.cmd from doc/README-windows.txt under --platform
windows) over a folder of grids and of files that are not grids, and checks
that only the grids were written, each as the tool writes it alone, that the
CSV lines say so, and that the exit status says whether a scan failed: 0
with files skipped, 1 once a file fails (a link that leads nowhere; under
cmd a name whose % it misreads), 2 for a FOLDER that is not one or with no
varnimoc on PATH. A name pattern takes only the files that match it.

    scan_folder_test.py --exe build/tool/varnimoc [--launcher wine --platform windows]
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_docs  # noqa: E402  (the documents' own parser)

SAMPLE = check_docs.SAMPLE
NO_CELL = 'skipped: its header promises no cell'
ANY_SKIP = 'skipped: (any reason)'
UNREAD = 'failed: cmd could not read the name'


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


def recipe(platform):
    document = 'doc/README-windows.txt' if platform == 'windows' else 'README.md'
    name = 'scan_folder.cmd' if platform == 'windows' else 'scan_folder.sh'
    with open(os.path.join(check_docs.ROOT, document), encoding='utf-8') as f:
        text = f.read()
    parse = check_docs.windows_examples if platform == 'windows' else check_docs.markdown_examples
    bodies = [body for kind, arg, _, body, _ in parse(text) if kind == 'file' and arg == name]
    if not bodies:
        raise SystemExit('%s holds no %s' % (document, name))
    return name, bodies[0] + '\n'


def scan(opts, scratch, args=('tiles',), tool=True):
    """(status, {name: row}, output) of the recipe run with `args` in
    `scratch`, with varnimoc on PATH or, if not `tool`, nowhere to be found."""
    launcher = shlex.split(opts.launcher)
    name, text = recipe(opts.platform)
    with open(os.path.join(scratch, name), 'w', encoding='utf-8') as f:
        f.write(text)
    exe_folder = os.path.dirname(os.path.abspath(opts.exe))
    env = {k: v for k, v in os.environ.items() if k != 'WINEPATH'}
    if opts.platform == 'windows':
        script = os.path.join(scratch, name) if os.name == 'nt' else name
        argv = launcher + ['cmd', '/c', script] + list(args)
        if tool:
            env.update(WINEPATH=check_docs.windows_path(exe_folder),
                       PATH=exe_folder + os.pathsep + os.environ['PATH'])
    else:
        bin_folder = os.path.join(scratch, 'bin')
        os.makedirs(bin_folder, exist_ok=True)
        with open(os.path.join(bin_folder, 'varnimoc'), 'w') as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % ' '.join(
                shlex.quote(x) for x in launcher + [os.path.abspath(opts.exe)]))
        os.chmod(os.path.join(bin_folder, 'varnimoc'), 0o755)
        argv = [shutil.which('sh'), name] + list(args)
        env['PATH'] = bin_folder + os.pathsep + os.environ['PATH'] if tool else scratch
    done = subprocess.run(argv, cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True)
    text = done.stdout.decode('utf-8', 'surrogateescape')
    if opts.platform == 'windows':
        text = text.replace('\r\n', '\n').replace(check_docs.windows_path(scratch) + '\\', '')
        text = text.replace('\\', '/')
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
    parser.add_argument('--exe', required=True)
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
            expected[tif] = (None if windows else [NO_CELL] + [''] * 6, f.read())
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
                    expected[name] = (['scanned'] + values, f.read())
                scanned = expected[name]
            else:
                expected[name] = ([says] + [''] * 6, data)
        if not windows:  # a link to a folder, as GIS folders hold: no file
            os.symlink('north', os.path.join(folder, 'north link'))
            expected['north link'] = (['skipped: not a file'] + [''] * 6, None)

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
            for name in broken:
                with open(os.path.join(folder, name), 'wb') as f:
                    f.write(open(SAMPLE, 'rb').read())
                # cmd on Windows itself may read the name right, and scan it.
                broken[name] = ((scanned if os.name == 'nt' else
                                 ([UNREAD] + [''] * 6, open(SAMPLE, 'rb').read())))
        else:  # a name that leads nowhere
            os.symlink('missing.grid', os.path.join(folder, 'dangling.grid'))
            broken = {'dangling.grid': (['failed: missing'] + [''] * 6, None)}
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

        # Wrong arguments, or no varnimoc to run, stop before any file.
        for what, args, tool in (('a FOLDER that is a file', ('tiles/a.grid',), True),
                                 ('no FOLDER', (), True),
                                 ('no varnimoc on PATH', ('tiles',), False)):
            status, rows, more = scan(opts, scratch, args, tool)
            output += more
            if status != 2 or rows:
                failures.append('%s: status %d, lines %s' % (what, status, list(rows)))
    if failures:
        print(output)
        print('\n'.join(failures))
        return 1
    print('the folder scan holds')
    return 0


if __name__ == '__main__':
    sys.exit(main())
