#!/usr/bin/env python3
"""Measures what a small grid costs: whole processes, where start-up is all.

Copies a small grid (tests/data/sample.grid by default) into a scratch
folder, then runs `cat <copy>` and `varnimoc <copy> full` side by side, in
pairs whose order alternates (A B, B A, ...), each with standard input and
output on /dev/null, and prints the median of the per-pair ratios of their
wall times. With --against, the full scans of other executables (an older
build, say) run in the same rounds and get ratios of their own.

    bench/startup.py --exe build/tool/varnimoc [--pairs 200]
    bench/startup.py --exe build/tool/varnimoc --against old/tool/varnimoc

With --folder N it times a folder of N copies of the grid instead, in ten
subfolders: companions/varnimoc-scan-folder (or the sh script --script, which
takes the folder, a name pattern and a number of processes) with 1 process
and with one per core, and, for the floor, `varnimoc <grid> full` on each file one after
another, started from here; --rounds rounds, in alternating order, give the
medians. The executable's folder comes first on PATH.

    bench/startup.py --exe build/tool/varnimoc --folder 1000 --rounds 7

Processes are started with posix_spawn, so that no copy of this interpreter
is forked for each, and timed from the spawn to the end of the wait.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def spawn_and_wait(argv, env=None):
    """Wall seconds of one process, standard input and output on /dev/null."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ if env is None else env,
                         file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e9
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit('%s exited with %d' % (' '.join(argv), code))
    return elapsed


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def startup(opts, work):
    copy = os.path.join(work, 'g.grid')
    shutil.copyfile(opts.grid, copy)
    cat = shutil.which('cat')
    commands = [('cat', [cat, copy])] + [(exe, [exe, copy, 'full'])
                                         for exe in [opts.exe] + opts.against]
    for _, argv in commands:  # warm: the page cache, and each executable's pages
        spawn_and_wait(argv)
    times = {name: [] for name, _ in commands}
    for pair in range(opts.pairs):
        order = commands if pair % 2 == 0 else commands[::-1]
        for name, argv in order:
            times[name].append(spawn_and_wait(argv))
    print('%d pairs, %s (%d bytes); median wall time, and the median of the '
          'per-pair ratios to cat (quartiles):'
          % (opts.pairs, os.path.basename(opts.grid), os.path.getsize(opts.grid)))
    for name, _ in commands:
        ratios = [t / c for t, c in zip(times[name], times['cat'])]
        low, high = quartiles(ratios)
        label = 'cat' if name == 'cat' else opts.names[name] + ' full'
        print('  %-40s %7.3f ms  %5.2fx cat (%.2fx to %.2fx)'
              % (label, statistics.median(times[name]) * 1e3, statistics.median(ratios), low,
                 high))
    for other in opts.against:
        ratios = [t / e for t, e in zip(times[other], times[opts.exe])]
        low, high = quartiles(ratios)
        print('  %s against %s: %.2fx (%.2fx to %.2fx)'
              % (opts.names[other], opts.names[opts.exe], statistics.median(ratios), low, high))


def folder(opts, work):
    grids = os.path.join(work, 'grids')
    with open(opts.grid, 'rb') as f:
        data = f.read()
    files = []
    for i in range(opts.folder):
        sub = os.path.join(grids, 'part%d' % (i % 10))
        os.makedirs(sub, exist_ok=True)
        files.append(os.path.join(sub, 'tile%04d.grid' % i))
        with open(files[-1], 'wb') as f:
            f.write(data)
    script = os.path.abspath(opts.script or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'companions', 'varnimoc-scan-folder'))
    label = os.path.basename(script)
    env = dict(os.environ)
    env['PATH'] = os.path.dirname(opts.exe) + os.pathsep + env['PATH']
    sh = shutil.which('sh')
    cores = os.cpu_count() or 1

    def tool_alone():
        return sum(spawn_and_wait([opts.exe, f, 'full']) for f in files)

    runs = [('%s, 1 process' % label, lambda: spawn_and_wait([sh, script, grids, '*', '1'], env)),
            ('%s, %d processes' % (label, cores),
             lambda: spawn_and_wait([sh, script, grids, '*', str(cores)], env)),
            ('varnimoc alone, one after another', tool_alone)]
    for _, run in runs:  # warm
        run()
    times = {name: [] for name, _ in runs}
    for r in range(opts.rounds):
        for name, run in (runs if r % 2 == 0 else runs[::-1]):
            times[name].append(run())
    print('%d grids of %d bytes, %d rounds; median wall time (quartiles):'
          % (opts.folder, len(data), opts.rounds))
    for name, _ in runs:
        t = times[name]
        low, high = quartiles(t)
        print('  %-40s %7.3f s (%.3f s to %.3f s)  %.2f ms a grid'
              % (name, statistics.median(t), low, high, statistics.median(t) * 1e3 / opts.folder))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--exe', required=True, help='the varnimoc executable')
    parser.add_argument('--against', nargs='*', default=[],
                        help='other varnimoc executables whose scans run in the same rounds')
    parser.add_argument('--grid', default=os.path.join(os.path.dirname(__file__), '..', 'tests',
                                                       'data', 'sample.grid'))
    parser.add_argument('--pairs', type=int, default=200)
    parser.add_argument('--folder', type=int, default=0, help='time a folder of this many grids')
    parser.add_argument('--script', help='with --folder: an sh script in place of varnimoc-scan-folder')
    parser.add_argument('--rounds', type=int, default=5, help='with --folder: rounds')
    opts = parser.parse_args()
    # Run by absolute path, labelled as given.
    opts.names = {os.path.abspath(e): e for e in [opts.exe] + opts.against}
    opts.exe = os.path.abspath(opts.exe)
    opts.against = [os.path.abspath(a) for a in opts.against]
    with tempfile.TemporaryDirectory(prefix='varnimoc-startup-') as work:
        if opts.folder:
            folder(opts, work)
        else:
            startup(opts, work)
    return 0


if __name__ == '__main__':
    sys.exit(main())
