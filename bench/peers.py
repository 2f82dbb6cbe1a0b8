#!/usr/bin/env python3
"""Times a full scan beside other ways of computing the same statistics of
the same grid: `gdalinfo -stats` on a VRT of it, and a numpy scan (the way a
Python user would write it: the cells read into an array, the no-data cells
masked out, count, extremes, sum, mean and sample deviation).

Whole processes, one round after another, each round running every tool
once on the warm grid; prints, for each tool, the median time, the median of
its per-round ratios to varnimoc's time (with their range) and its peak
resident memory (GNU time). A peer that is not installed is skipped, with
the reason.

    bench/peers.py --build build [--dir /tmp/varnimoc-bench] [--rounds 7]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

GNU_TIME = '/usr/bin/time'

NUMPY_SCAN = r'''
import sys
import numpy as np
with open(sys.argv[1], "rb") as f:
    header = np.frombuffer(f.read(48), dtype="<f4")
    ncols, nrows, nodata = int(header[0]), int(header[1]), header[5]
    cells = np.fromfile(f, dtype="<f4", count=ncols * nrows)
valid = cells[cells != nodata]
print(valid.size, valid.min(), valid.max(), valid.sum(dtype=np.float64),
      valid.mean(dtype=np.float64), valid.std(dtype=np.float64, ddof=1))
'''


def timed(cmd):
    """(seconds, peak RSS in KiB) of `cmd`, output discarded. The peak comes
    from GNU time: a child forked from this interpreter would count the
    interpreter's own memory."""
    start = time.perf_counter()
    out = subprocess.run([GNU_TIME, '-f', '%M'] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start, int(out.stderr.split()[-1])


def python_with_numpy():
    for exe in (sys.executable, '/usr/bin/python3'):
        if exe and os.path.exists(exe) and subprocess.run(
                [exe, '-c', 'import numpy'], capture_output=True).returncode == 0:
            return exe
    return None


def write_vrt(grid, vrt, ncols, nrows):
    """A VRT that opens `grid` in place: GDAL keeps the statistics it computes
    in the VRT itself, so it is written afresh before every run."""
    with open(vrt, 'w') as f:
        f.write('<VRTDataset rasterXSize="%d" rasterYSize="%d">\n'
                '  <VRTRasterBand dataType="Float32" band="1" subClass="VRTRawRasterBand">\n'
                '    <NoDataValue>-9999</NoDataValue>\n'
                '    <SourceFilename relativeToVRT="1">%s</SourceFilename>\n'
                '    <ImageOffset>48</ImageOffset><PixelOffset>4</PixelOffset>\n'
                '    <LineOffset>%d</LineOffset><ByteOrder>LSB</ByteOrder>\n'
                '  </VRTRasterBand>\n</VRTDataset>\n'
                % (ncols, nrows, os.path.basename(grid), 4 * ncols))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build')
    parser.add_argument('--dir', default='/tmp/varnimoc-bench')
    parser.add_argument('--cols', type=int, default=16384)
    parser.add_argument('--rows', type=int, default=16384)
    parser.add_argument('--rounds', type=int, default=7)
    opts = parser.parse_args()

    os.makedirs(opts.dir, exist_ok=True)
    grid = os.path.join(opts.dir, 'peers-%dx%d.grid' % (opts.cols, opts.rows))
    vrt = grid[:-len('.grid')] + '.vrt'
    if not os.path.exists(grid) or os.path.getsize(grid) != 48 + 4 * opts.cols * opts.rows:
        subprocess.run([os.path.join(opts.build, 'bench', 'make_grid'), grid, str(opts.cols),
                        str(opts.rows), '0.1', '1', 'elevation'], check=True)

    tools = [('varnimoc', [os.path.join(opts.build, 'tool', 'varnimoc'), grid, 'full'], None)]
    if shutil.which('gdalinfo'):
        prepare = lambda: write_vrt(grid, vrt, opts.cols, opts.rows)  # noqa: E731
        tools.append(('gdalinfo -stats', ['gdalinfo', '-stats', vrt], prepare))
    else:
        print('gdalinfo: skipped, not installed')
    python = python_with_numpy()
    if python:
        tools.append(('numpy', [python, '-c', NUMPY_SCAN, grid], None))
    else:
        print('numpy: skipped, not installed')

    timed(tools[0][1])  # warms the page cache
    times = {name: [] for name, _, _ in tools}
    peaks = {name: 0 for name, _, _ in tools}
    for _ in range(opts.rounds):
        for name, cmd, prepare in tools:
            if prepare:
                prepare()
            seconds, kib = timed(cmd)
            times[name].append(seconds)
            peaks[name] = max(peaks[name], kib)

    base = times['varnimoc']
    size_mib = (48 + 4 * opts.cols * opts.rows) / (1 << 20)
    print('%.1f MiB grid, %d rounds:' % (size_mib, opts.rounds))
    for name, _, _ in tools:
        ratios = [t / b for t, b in zip(times[name], base)]
        print('  %-16s %7.3f s  %6.2fx varnimoc (%.2fx to %.2fx)  peak %7.1f MiB'
              % (name, statistics.median(times[name]), statistics.median(ratios), min(ratios),
                 max(ratios), peaks[name] / 1024.0))
    return 0


if __name__ == '__main__':
    sys.exit(main())
