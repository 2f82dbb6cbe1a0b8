#!/usr/bin/env python3
"""Runs the folder-scanning recipe of the READMEs (scan_folder.sh from
README.md, or scan_folder.cmd from doc/README-windows.txt under --platform
windows) over a folder of grids and of files that are not grids, and checks
that only the grids were written, each as the tool writes it alone, that the
CSV lines say so, and that the exit status says whether anything was skipped.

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


def scan(opts, scratch, folder):
    """(status, {name: row}) of the recipe over `folder`."""
    launcher = shlex.split(opts.launcher)
    name, text = recipe(opts.platform)
    script = os.path.join(scratch, name)
    with open(script, 'w', encoding='utf-8') as f:
        f.write(text)
    exe_folder = os.path.dirname(os.path.abspath(opts.exe))
    if opts.platform == 'windows':
        argv = launcher + ['cmd', '/c', script if os.name == 'nt' else name, 'tiles']
        env = dict(os.environ, WINEPATH=check_docs.windows_path(exe_folder),
                   PATH=exe_folder + os.pathsep + os.environ['PATH'])
    else:
        bin_folder = os.path.join(scratch, 'bin')
        os.mkdir(bin_folder)
        with open(os.path.join(bin_folder, 'varnimoc'), 'w') as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % ' '.join(
                shlex.quote(x) for x in launcher + [os.path.abspath(opts.exe)]))
        os.chmod(os.path.join(bin_folder, 'varnimoc'), 0o755)
        argv = ['sh', name, 'tiles']
        env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ['PATH'])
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe', required=True)
    parser.add_argument('--launcher', default='')
    parser.add_argument('--platform', choices=('posix', 'windows'), default='posix')
    opts = parser.parse_args()
    windows = opts.platform == 'windows'
    launcher = shlex.split(opts.launcher)
    failures = []
    with tempfile.TemporaryDirectory(prefix='varnimoc-scan-folder-') as scratch:
        folder = os.path.join(scratch, 'tiles')
        os.makedirs(os.path.join(folder, 'north'))
        files = fixtures(windows)
        expected = {}
        # A GeoTIFF reads as no cell; cmd's reason depends on its bytes.
        tif = os.path.relpath(geotiff(folder), folder)
        with open(os.path.join(folder, tif), 'rb') as f:
            expected[tif] = (None if windows else [NO_CELL] + [''] * 6, f.read())
        for name, (data, says) in files.items():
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
            else:
                expected[name] = ([says] + [''] * 6, data)
        if not windows:  # a name that leads nowhere
            os.symlink('missing.grid', os.path.join(folder, 'dangling.grid'))
            expected['dangling.grid'] = (['skipped: not a file'] + [''] * 6, None)

        status, rows, output = scan(opts, scratch, folder)
        if status != 1:
            failures.append('the scan exited with %d, not 1' % status)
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

        # A folder of grids alone scans with status 0.
        shutil.rmtree(folder)
        os.makedirs(folder)
        shutil.copyfile(SAMPLE, os.path.join(folder, 'a.grid'))
        os.remove(os.path.join(scratch, recipe(opts.platform)[0]))
        if not windows:
            shutil.rmtree(os.path.join(scratch, 'bin'))
        status, rows, more = scan(opts, scratch, folder)
        if status != 0 or list(rows) != ['tiles/a.grid']:
            failures.append('a folder of one grid: status %d, lines %s' % (status, list(rows)))
        output += more
    if failures:
        print(output)
        print('\n'.join(failures))
        return 1
    print('the folder scan holds')
    return 0


if __name__ == '__main__':
    sys.exit(main())
