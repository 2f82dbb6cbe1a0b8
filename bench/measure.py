#!/usr/bin/env python3
"""Measures a full scan of the whole process against the floor for it, or
against the full scans of other builds.

Generates a grid (16384 x 16384 cells, 1 GiB, 10% no-data by default; cells
are elevations, or with --kind zero-mean values triangular on [-300, 300],
or with --kind eighth-nodata elevations with every eighth cell no-data),
warms the page cache, then runs pairs of `read_blocks` (reading the file in
large blocks, no work) and `varnimoc <grid> full`, side by side, and reports
the median ratio of their times. Peak resident memory comes from each
process's rusage (GNU time): a report run (the baseline: no cell read), and
full scans of a small and of the large grid. Prints one summary line.

With --against, the full scans of other builds (such as ones configured with
-DVARNIMOC_KERNELS=avx2 or baseline) run in the same rounds, and the line
gives the median ratio of each to the scan of --build, round by round, and
no peak memory.

    bench/measure.py --build build [--dir /tmp/varnimoc-bench] [--pairs 7]
    bench/measure.py --build build --against build-avx2 build-baseline --kind zero-mean
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


GNU_TIME = '/usr/bin/time'


def run(cmd):
    """Runs `cmd` with output discarded; returns its wall time in seconds."""
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_kib(cmd):
    """Peak resident memory of `cmd`, from GNU time: a child forked from this
    interpreter would count the interpreter's own memory as its peak."""
    out = subprocess.run([GNU_TIME, '-f', '%M'] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True)
    return int(out.stderr.split()[-1])


def make_grid(build, path, cols, rows, share, seed, kind):
    if not os.path.exists(path) or os.path.getsize(path) != 48 + 4 * cols * rows:
        subprocess.run([os.path.join(build, 'bench', 'make_grid'), path, str(cols), str(rows),
                        str(share), str(seed), kind], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build')
    parser.add_argument('--dir', default='/tmp/varnimoc-bench')
    parser.add_argument('--cols', type=int, default=16384)
    parser.add_argument('--rows', type=int, default=16384)
    parser.add_argument('--nodata-share', type=float, default=0.1)
    parser.add_argument('--pairs', type=int, default=7)
    parser.add_argument('--kind', choices=['elevation', 'zero-mean', 'eighth-nodata'],
                        default='elevation')
    parser.add_argument('--against', nargs='*', default=[],
                        help='build folders whose full scans run in the same rounds')
    opts = parser.parse_args()

    os.makedirs(opts.dir, exist_ok=True)
    tool = os.path.join(opts.build, 'tool', 'varnimoc')
    reader = os.path.join(opts.build, 'bench', 'read_blocks')
    big = os.path.join(opts.dir, '%s-%dx%d.grid' % (opts.kind, opts.cols, opts.rows))
    small = os.path.join(opts.dir, '%s-small.grid' % opts.kind)
    make_grid(opts.build, big, opts.cols, opts.rows, opts.nodata_share, 1, opts.kind)
    # A 64 MiB grid, or a sixteenth of the large one when that is smaller.
    small_rows = max(1, min(4096, opts.rows // 16))
    make_grid(opts.build, small, opts.cols, small_rows, opts.nodata_share, 2, opts.kind)

    others = [os.path.join(b, 'tool', 'varnimoc') for b in opts.against]
    run([reader, big])  # warms the page cache
    ratios, scans, reads = [], [], []
    against = [[] for _ in others]
    for _ in range(opts.pairs):
        read_s = run([reader, big])
        scan_s = run([tool, big, 'full'])
        reads.append(read_s)
        scans.append(scan_s)
        ratios.append(scan_s / read_s)
        for times, other in zip(against, others):
            times.append(run([other, big, 'full']) / scan_s)
    if others:
        print('%s grid: full scan of %s %.3f s; ' % (opts.kind, opts.build, statistics.median(scans))
              + '; '.join('%s %.2fx of it' % (b, statistics.median(t))
                          for b, t in zip(opts.against, against))
              + ' (medians of %d rounds)' % opts.pairs)
        return 0

    report_kib = peak_kib([tool, big])
    small_kib = peak_kib([tool, small, 'full'])
    big_kib = peak_kib([tool, big, 'full'])
    mib = 1024.0
    size_mib = (48 + 4 * opts.cols * opts.rows) / (1 << 20)
    print('full scan of a %.0f MiB grid: %.3f s, block read %.3f s, ratio %.2f '
          '(median of %d pairs); peak RSS: report %.1f MiB, scan of small grid %.1f MiB, '
          'scan of large grid %.1f MiB'
          % (size_mib, statistics.median(scans), statistics.median(reads),
             statistics.median(ratios), opts.pairs, report_kib / mib, small_kib / mib,
             big_kib / mib))
    return 0


if __name__ == '__main__':
    sys.exit(main())
