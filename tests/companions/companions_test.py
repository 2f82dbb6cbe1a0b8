#!/usr/bin/env python3
"""Runs the companions from the folder that holds them (companions/ in the
sources, or an installed bin): each one's usage and statuses, the header
reader's fields, forms and refusals, its exact spelling of single-precision
values (the one the folder scan shares), and the raster converter's notices.

    companions_test.py --bin companions --exe build/tool/varnimoc [--suffix .py]

With --suffix, the Python companions carry it (as in the Windows zip). The
converter's cases need GDAL's Python bindings and numpy, and are skipped
where python3 lacks them.
"""

import argparse
import csv
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scan_folder_test import SAMPLE, reads_back  # noqa: E402

OPTS = None


def program(name):
    """The argv that runs companion `name`: directly, as installed, or by
    python3 where it carries a suffix that no #! line runs."""
    python = name != 'varnimoc-scan-folder'
    path = os.path.join(OPTS.bin, name + (OPTS.suffix if python else ''))
    return [sys.executable, path] if python and OPTS.suffix else [path]


def run(name, *args, cwd=None):
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(OPTS.exe)) + os.pathsep +
               os.environ['PATH'])
    done = subprocess.run(program(name) + list(args), capture_output=True, text=True, cwd=cwd,
                          env=env, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def sample():
    with open(SAMPLE, 'rb') as f:
        return f.read()


def grid_bytes(ncols, nrows, cells, stats=(0,) * 6):
    return struct.pack('<12f', ncols, nrows, 0, 0, 1, -9999, *stats) + \
        struct.pack('<%df' % len(cells), *cells)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='varnimoc-companions-')
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path


class Usage(unittest.TestCase):
    # name, a wrong call, the usage line
    CASES = [
        ('varnimoc-scan-folder', [], 'usage: varnimoc-scan-folder FOLDER [PATTERN [PROCESSES]]'),
        ('varnimoc-header', ['--xml', 'a.grid'], 'usage: varnimoc-header [--csv | --json] GRID...'),
        ('varnimoc-from-raster', ['a.tif'],
         'usage: varnimoc-from-raster RASTER GRID [NODATA], NODATA a finite number'),
        ('varnimoc-vrt', ['a.grid', 'EPSG:1', 'more'], 'usage: varnimoc-vrt GRID [SRS]'),
        ('varnimoc-slurm-scan', ['--shards', '0', 'archive', 'out'],
         'usage: varnimoc-slurm-scan [--shards N] [--max-parallel N]'),
    ]

    def test_help_and_a_wrong_argument(self):
        for name, wrong, usage in self.CASES:
            with self.subTest(name):
                for flag in ('-h', '--help'):
                    status, out, err = run(name, flag)
                    self.assertEqual((status, err), (0, ''))
                    self.assertTrue(out.startswith(usage), out)
                    self.assertIn('Exit status:', out)
                status, out, err = run(name, *wrong)
                self.assertEqual((status, out), (2, ''))
                self.assertTrue(err.startswith(usage), err)

    def test_a_count_that_is_no_count(self):
        for wrong in ('0', 'x', ''):
            status, _, err = run('varnimoc-scan-folder', '.', '*', wrong)
            self.assertEqual(status, 2, wrong)
            self.assertIn("is not a count", err)

    def test_a_nodata_value_single_precision_cannot_hold(self):
        # 2^128 - 2^103 rounds to infinity; just below it, to the largest float.
        for nodata, status in (('nan', 2), ('inf', 2), ('abc', 2), ('3.4028235677973366e38', 2),
                               ('3.4028235677973362e38', None)):
            got, _, err = run('varnimoc-from-raster', '/nonexistent.tif', 'x.grid', nodata)
            if status is None:
                self.assertNotEqual(got, 2, err)
            else:
                self.assertEqual(got, status, nodata)


class Spelling(Scratch):
    # bits, text: one line for each class of value
    CASES = [
        (0x00000000, '0'), (0x80000000, '-0'),
        (0x7F800000, 'inf'), (0xFF800000, '-inf'), (0x7FC00000, 'nan'), (0xFFC00000, '-nan'),
        (0x00000001, '1e-45'),  # the smallest subnormal
        (0x007FFFFF, '1.1754942e-38'), (0x00800000, '1.1754944e-38'),  # around the smallest normal
        (0x7F7FFFFF, '3.4028235e+38'),  # the largest float
        (0x3F800000, '1'), (0x43020000, '130'), (0x4A189680, '2500000'),  # whole, positional
        (0x42EB34B5, '117.60294'),
        (0x3DCCCCCD, '0.1'), (0x4B800001, '16777218'),
        (0x4C5D8C7E, '58077688'),  # 58077690 lies halfway: not taken, one digit more
        (0x5A0E1BCA, '1e+16'),  # from 10^16 up, with its exponent
        (0x3E9A209B, '0.30103'),
    ]

    def test_each_class(self):
        path = self.write('g.grid', struct.pack('<6f', 5, 4, 0, 0, 1, -9999) +
                          struct.pack('<6I', *[b for b, _ in self.CASES[:6]]) + bytes(80))
        for bits, text in self.CASES:
            with self.subTest(hex(bits)):
                self.assertTrue(reads_back(text, bits))
                with open(path, 'r+b') as f:
                    f.seek(24)
                    f.write(struct.pack('<I', bits))
                status, out, _ = run('varnimoc-header', '--csv', path)
                self.assertEqual(status, 0)
                self.assertEqual(list(csv.reader(io.StringIO(out)))[1][7], text)

    def test_every_text_reads_back(self):
        rng = random.Random(32)
        bits = [rng.getrandbits(32) for _ in range(6 * 400)]
        paths = [self.write('r%d.grid' % i, struct.pack('<6f', 1, 1, 0, 0, 1, -9999) +
                            struct.pack('<6I', *bits[6 * i:6 * i + 6]) + bytes(4))
                 for i in range(400)]
        status, out, _ = run('varnimoc-header', '--csv', *paths)
        self.assertEqual(status, 0)
        rows = list(csv.reader(io.StringIO(out)))[1:]
        texts = [t for row in rows for t in row[7:13]]
        bad = [(hex(b), t) for b, t in zip(bits, texts) if not reads_back(t, b)]
        self.assertEqual(bad, [])

    def test_the_folder_scan_writes_the_same_text(self):
        # A grid of one cell stores it as minimum, maximum, sum and average.
        for bits, text in self.CASES[:13]:
            if bits & 0x7F800000 == 0x7F800000 or bits == 0x80000000:
                continue  # no cell value that stores itself four times
            with self.subTest(hex(bits)):
                cell = struct.unpack('<f', struct.pack('<I', bits))[0]
                path = self.write('one.grid', grid_bytes(1, 1, [cell]))
                status, line, err = run('varnimoc-scan-folder', '--one', path)
                self.assertEqual(status, 0, err)
                row = next(csv.reader(io.StringIO(line)))
                status, out, _ = run('varnimoc-header', '--csv', path)
                header = list(csv.reader(io.StringIO(out)))[1]
                self.assertEqual(row[8:], header[7:13])
                self.assertEqual(row[9], text)


class Header(Scratch):
    def test_forms(self):
        grid = self.write('dem.grid', sample())
        cut = self.write('cut, "old".grid', sample()[:100])
        none = self.write('notes.txt', b'elevation tiles of the north slope, 2024, see below\n')
        status, out, err = run('varnimoc-header', grid)
        self.assertEqual((status, err), (0, ''))
        self.assertEqual(out, 'ncols     5\nnrows     4\nxll       2500000\nyll       1200000\n'
                         'cellsize  25\nnodata    -9999\nnvalid    0\nminimum   0\nmaximum   0\n'
                         'sum       0\naverage   0\nstddev    0\n'
                         'cells     whole: 5 x 4 in 128 bytes\n')
        status, out, err = run('varnimoc-header', grid, cut, none)
        self.assertEqual(status, 0)
        self.assertIn('%s:\nncols     5\n' % grid, out)
        self.assertIn('\n\n%s:\n' % cut, out)
        self.assertIn('cells     cut: 100 bytes, too short for its 5 x 4 cells\n', out)
        self.assertTrue(out.endswith('cells     none: its header promises no cell\n'), out)
        status, out, _ = run('varnimoc-header', '--csv', grid, cut)
        rows = list(csv.reader(io.StringIO(out)))
        self.assertEqual(rows[0], ['name', 'ncols', 'nrows', 'xll', 'yll', 'cellsize', 'nodata',
                                   'nvalid', 'minimum', 'maximum', 'sum', 'average', 'stddev',
                                   'size', 'cells'])
        self.assertEqual(rows[2], [cut, '5', '4', '2500000', '1200000', '25', '-9999'] +
                         ['0'] * 6 + ['100', 'cut'])
        # After a scan, the JSON holds the stored values as numbers, NaN as a string.
        subprocess.run([OPTS.exe, grid, 'full'], capture_output=True, check=True,
                       stdin=subprocess.DEVNULL)
        empty = self.write('empty.grid', grid_bytes(2, 1, [-9999, -9999]))
        subprocess.run([OPTS.exe, empty, 'full'], capture_output=True, check=True,
                       stdin=subprocess.DEVNULL)
        status, out, _ = run('varnimoc-header', '--json', grid, empty)
        records = json.loads(out)
        self.assertEqual(status, 0)
        self.assertEqual([r['name'] for r in records], [grid, empty])
        self.assertEqual((records[0]['nvalid'], records[0]['average'], records[0]['cells']),
                         (17, 117.60294, 'whole'))
        self.assertEqual(records[1]['average'], '-nan')
        self.assertIn('"average": 117.60294,', out)  # the text itself, not a double's repr

    def test_a_file_it_cannot_read(self):
        grid = self.write('dem.grid', sample())
        tiny = self.write('tiny.grid', sample()[:20])
        missing = os.path.join(self.dir, 'missing.grid')
        for form in ([], ['--csv'], ['--json']):
            with self.subTest(form):
                status, out, err = run('varnimoc-header', *form, tiny, grid, missing, self.dir)
                self.assertEqual(status, 1)
                self.assertIn(grid, out)
                self.assertNotIn(tiny, out)
                self.assertEqual(err.splitlines(), [
                    'varnimoc-header: %s: 20 bytes, shorter than a header (48 bytes)' % tiny,
                    'varnimoc-header: %s: No such file or directory' % missing,
                    'varnimoc-header: %s: Is a directory' % self.dir])


class Converter(Scratch):
    """The rasters are made by the Python that runs the converter, with GDAL."""

    MAKE = """import sys
import numpy as np
from osgeo import gdal
path, bands, nodata = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ds = gdal.GetDriverByName('GTiff').Create(path, 3, 2, bands, gdal.GDT_Float32)
ds.SetGeoTransform((100.0, 2.0, 0.0, 50.0, 0.0, -2.0))
for b in range(1, bands + 1):
    cells = np.arange(6, dtype='f4').reshape(2, 3) + 10 * b
    cells[0, 1] = np.nan
    ds.GetRasterBand(b).WriteArray(cells)
    if nodata != 'none':
        ds.GetRasterBand(b).SetNoDataValue(float(nodata))
ds = None
"""

    def setUp(self):
        super().setUp()
        self.python = [sys.executable] if OPTS.suffix else ['python3']
        check = subprocess.run(self.python + ['-c', 'import numpy; from osgeo import gdal'],
                               capture_output=True, text=True)
        if check.returncode != 0:
            self.skipTest('the converter\'s python3 lacks GDAL or numpy: ' + check.stderr)

    def test_notices(self):
        # the raster's no-data value, its bands, what standard error says (or
        # nothing), the grid's no-data value
        cases = [
            ('nan', 1, 'its no-data value nan is replaced by -9999.0, which a grid holds', -9999),
            ('none', 2, 'band 1 of 2 converted, the others left out', -9999),
            ('nan', 3, 'band 1 of 3 converted', -9999),
            ('-1', 1, None, -1),
        ]
        for nodata, bands, notice, stored in cases:
            with self.subTest(nodata=nodata, bands=bands):
                tif = os.path.join(self.dir, 'in.tif')
                subprocess.run(self.python + ['-c', self.MAKE, tif, str(bands), nodata],
                               check=True)
                grid = os.path.join(self.dir, 'out.grid')
                status, out, err = run('varnimoc-from-raster', tif, grid)
                self.assertEqual((status, out), (0, ''), err)
                if notice:
                    self.assertIn('%s: %s' % (tif, notice), err)
                else:
                    self.assertEqual(err, '')
                if nodata == 'nan' and bands > 1:  # both notices
                    self.assertIn('nan is replaced by', err)
                with open(grid, 'rb') as f:
                    data = f.read()
                self.assertEqual(struct.unpack('<6f', data[:24]), (3, 2, 100, 46, 2, stored))
                # The NaN cell is no-data; the others are band 1's.
                self.assertEqual(struct.unpack('<6f', data[48:]), (10, stored, 12, 13, 14, 15))

    def test_a_value_rounded_is_named_with_its_raster(self):
        tif = os.path.join(self.dir, 'in.tif')
        subprocess.run(self.python + ['-c', self.MAKE, tif, '1', 'none'], check=True)
        grid = os.path.join(self.dir, 'out.grid')
        status, _, err = run('varnimoc-from-raster', tif, grid, '0.1')
        self.assertEqual(status, 0, err)
        self.assertIn('%s: nodata 0.1 is stored as 0.10000000149011612' % tif, err)
        with open(grid, 'rb') as f:
            self.assertEqual(f.read(24)[20:], struct.pack('<f', 0.1))


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True, help='the folder that holds the companions')
    parser.add_argument('--exe', required=True, help='varnimoc, put on PATH')
    parser.add_argument('--suffix', default='', help='the Python companions\' suffix (.py)')
    OPTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == '__main__':
    main()
