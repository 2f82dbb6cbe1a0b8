#!/usr/bin/env python3
"""The costs of varnimoc-slurm-scan on a running Slurm cluster (SLURM_CONF),
with varnimoc and varnimoc-scan-folder on PATH: a task's cost a small grid and
a GiB (a shard's task run by hand while its jobs are held), the submission and
the merge of 1,000 files, Slurm's own cost a task (16 tasks that do nothing),
and the whole scan of 1,000 small grids against varnimoc-scan-folder on the
same machine, side by side. Medians of ROUNDS.

    bench/slurm_costs.py [--rounds 3]
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SLURM_SCAN = os.path.join(ROOT, 'companions', 'varnimoc-slurm-scan')
WORK = '/tmp/varnimoc-bench/slurm'


def f32(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def header(ncols, nrows):
    return struct.pack('<II', f32(ncols), f32(nrows)) + struct.pack(
        '<10f', 0, 0, 1, -9999, 0, 0, 0, 0, 0, 0)


def make_folders():
    rnd = random.Random(1)
    small, large = os.path.join(WORK, 'small'), os.path.join(WORK, 'large')
    if not os.path.isdir(small):
        os.makedirs(small)
        for i in range(1000):
            with open(os.path.join(small, 'g%04d.grid' % i), 'wb') as f:
                cells = [rnd.uniform(-50, 50) for _ in range(6)]
                f.write(header(3, 2) + struct.pack('<6f', *cells))
    if not os.path.isdir(large):
        os.makedirs(large)
        block = struct.pack('<%df' % (1 << 20), *[rnd.uniform(-500, 4000) for _ in range(1 << 20)])
        with open(os.path.join(large, 'dem.grid'), 'wb') as f:  # 16384 x 16384: 1 GiB of cells
            f.write(header(16384, 16384))
            for _ in range(256):
                f.write(block)
    return small, large


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def held_run(folder):
    """(submission, task, merge) seconds of one shard, its jobs held so that
    the task and the merge run here, by hand."""
    out = os.path.join(WORK, 'out')
    shutil.rmtree(out, ignore_errors=True)
    submit = timed([sys.executable, SLURM_SCAN, '--shards', '1', folder, out, '--', '--hold'])
    round_dir = os.path.join(out, 'round-1')
    task = timed([sys.executable, SLURM_SCAN, '--task', round_dir, '0'])
    merge = timed([sys.executable, SLURM_SCAN, '--merge', round_dir])
    subprocess.run(['scancel', '--name=varnimoc-scan'], check=True)
    return submit, task, merge


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--rounds', type=int, default=3)
    opts = parser.parse_args()
    small, large = make_folders()
    cpus = int(subprocess.run(['sinfo', '-h', '-o', '%C'], capture_output=True, text=True,
                              check=True).stdout.strip().split('/')[-1])
    runs = [held_run(small) for _ in range(opts.rounds)]
    big = [held_run(large)[1] for _ in range(opts.rounds)]
    empty = [timed(['sbatch', '--wait', '--output=/dev/null', '--array=0-15', '--wrap=true'])
             for _ in range(opts.rounds)]
    pairs = []
    for _ in range(opts.rounds):
        shutil.rmtree(os.path.join(WORK, 'pair'), ignore_errors=True)
        a = timed([sys.executable, SLURM_SCAN, '--wait', '--shards', str(cpus), small,
                   os.path.join(WORK, 'pair')])
        b = timed(['varnimoc-scan-folder', small])
        pairs.append((a, b))
    med = statistics.median
    print('%d rounds, medians; %d CPUs in the cluster' % (opts.rounds, cpus))
    print('  a task, 1,000 grids of 3 x 2 cells:  %.1f ms a grid' % (med(r[1] for r in runs)))
    print('  a task, one grid of 1 GiB (warm):    %.2f s' % med(big))
    print('  submission of 1,000 files:           %.2f s' % med(r[0] for r in runs))
    print('  merge of 1,000 files:                %.2f s' % med(r[2] for r in runs))
    print("  Slurm's cost a task (16 that do nothing, %d at once): %.1f s"
          % (cpus, med(e * cpus / 16 for e in empty)))
    print('  1,000 small grids, --wait --shards %d against varnimoc-scan-folder: %.1fx '
          '(%.1f s against %.1f s)' % (cpus, med(a / b for a, b in pairs),
                                       med(a for a, _ in pairs), med(b for _, b in pairs)))


if __name__ == '__main__':
    sys.exit(main())
