#!/usr/bin/env python3
"""varnimoc-slurm-scan on a real one-node Slurm cluster, started for this test
by slurm_cluster.sh beside it and stopped at the end: a folder of grids and
traps and 1,000 small grids, one array task cancelled mid-run and a rerun that
completes the CSV; every grid's figures equal the tool's run alone on a copy,
and no byte of any file changes but a grid's 24 to 47. Then a file that
grows while it is scanned, sbatch missing from PATH, and doc/folders.md's
transcript. Exits 77 (skipped) where Slurm cannot start here.

    slurm_scan_test.py --exe build/tool/varnimoc
"""

import argparse
import csv
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'docs'))
import check_docs  # noqa: E402
from scan_folder_test import geotiff, grid  # noqa: E402  the folder scan's fixtures

COMPANIONS = os.path.join(ROOT, 'companions')
SLURM_SCAN = os.path.join(COMPANIONS, 'varnimoc-slurm-scan')
CLUSTER = os.path.join(HERE, 'slurm_cluster.sh')
SKIP = 77
POLLS = 3000  # of 0.2 s each: a bound on every wait, far beyond what a run needs
SAMPLE = open(os.path.join(ROOT, 'tests', 'data', 'sample.grid'), 'rb').read()
ODD = 'north/b, "c" d\nnew.grid'  # a comma, quotes and a line feed
LATIN1 = os.fsdecode(b'caf\xe9.grid')  # a name that is not UTF-8


def make_archive(folder):
    """The archive's files; returns {name under folder: expected status
    (None for a grid to scan)}; links carry the status of what they lead to."""
    rnd = random.Random(35)
    files = {
        'a.grid': SAMPLE,
        ODD: SAMPLE,
        "it's a tile.grid": grid(3, 2, [1.5, -9999, 2.25, 8, 1e-3, 7]),
        '-dash.grid': grid(2, 2, [4, 3, 2, 1]),
        LATIN1: grid(1, 3, [-9999, 0.5, 2]),
        'big.grid': grid(300, 200, [rnd.uniform(-500, 4000) for _ in range(60000)]),
        'cut.grid': SAMPLE[:100],
        'notes.txt': b'elevation tiles of the north slope, 2024, see below\n',
        'empty.grid': b'',
        'tiny.grid': SAMPLE[:20],
        'zero.grid': grid(0, 4, [0] * 16),
    }
    expected = {n: None for n in ('a.grid', ODD, "it's a tile.grid", '-dash.grid', LATIN1,
                                  'big.grid')}
    expected.update({'cut.grid': 'skipped: 100 bytes, too short for its 5 x 4 cells',
                     'notes.txt': 'skipped: its header promises no cell',
                     'empty.grid': 'skipped: 0 bytes, shorter than a header',
                     'tiny.grid': 'skipped: 20 bytes, shorter than a header',
                     'zero.grid': 'skipped: its header promises no cell',
                     'dem.tif': 'skipped',
                     'gone.grid': 'failed: missing',
                     'north link': 'skipped: not a file',
                     'link.grid': None})
    for i in range(1000):
        name = 'many/g%04d.grid' % i
        files[name] = grid(3, 2, [rnd.choice([-9999.0, rnd.uniform(-50, 50)]) for _ in range(6)])
        expected[name] = None
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
    geotiff(folder)
    os.symlink('a.grid', os.path.join(folder, 'link.grid'))
    os.symlink('../gone.grid', os.path.join(folder, 'gone.grid'))
    os.symlink('north', os.path.join(folder, 'north link'))
    return expected


def tool_figures(exe, path):
    """The six values that `varnimoc PATH full` prints."""
    out = subprocess.run([exe, path, 'full'], stdin=subprocess.DEVNULL, capture_output=True,
                         check=True).stdout.decode('utf-8', 'surrogateescape')
    return [line.split(' : ')[1].rstrip(' ') for line in out.split('\n')[-8:-2]]


def snapshot(folder):
    """{name: bytes} of every file under folder (a link's own target as text)."""
    state = {}
    for top, dirs, names in os.walk(folder):
        for n in dirs + names:
            path = os.path.join(top, n)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                state[rel] = 'link to ' + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, 'rb') as f:
                    state[rel] = f.read()
    return state


class Test:
    def __init__(self, work, env):
        self.work, self.env, self.failures = work, env, []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print('FAILED: ' + what)

    def companion(self, *args, env=None):
        return subprocess.run([sys.executable, SLURM_SCAN] + list(args), cwd=self.work,
                              env=env or self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors='surrogateescape',
                              timeout=POLLS * 0.2)

    def slurm(self, *args):
        return subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)

    def poll(self, until, what):
        for _ in range(POLLS):
            if until():
                return True
            time.sleep(0.2)
        self.check(False, 'gave up waiting for ' + what)
        return False

    def rows(self, out):
        """{name: row} of out/scan.csv, read by Python's csv module; each
        name once."""
        with open(os.path.join(self.work, out, 'scan.csv'), newline='', encoding='utf-8',
                  errors='surrogateescape') as f:
            rows = list(csv.reader(f))
        names = [r[0] for r in rows]
        self.check(len(names) == len(set(names)), 'a name more than once in %s/scan.csv' % out)
        self.check(all(len(r) == len(rows[0]) for r in rows), 'rows of unequal length')
        return {r[0]: r for r in rows}


def submitted_job(output):
    """The job array's id from the companion's line."""
    return output.split('job array ')[1].split(' ')[0]


def cancelled_and_completed(t, exe, expected):
    """First run with one task cancelled mid-run; a rerun completes it."""
    archive = os.path.join(t.work, 'archive')
    reference = os.path.join(t.work, 'reference')
    shutil.copytree(archive, reference, symlinks=True)
    figures = {}
    for name, status in expected.items():
        if status is None:
            figures['archive/' + name] = tool_figures(exe, os.path.join(reference, name))
    unwritten = snapshot(archive)

    got = t.companion('--shards', '4', '--max-parallel', '1', 'archive', 'out')
    t.check(got.returncode == 0, 'first run: status %d, %s' % (got.returncode, got.stderr))
    job = submitted_job(got.stdout)
    again = t.companion('archive', 'out')
    t.check(again.returncode == 2 and 'still queued or running' in again.stderr,
            'a second run while the first runs: status %d, %r' % (again.returncode, again.stderr))
    round_dir = os.path.join(t.work, 'out', 'round-1')
    running = []

    def a_task_under_way():
        states = t.slurm('squeue', '-h', '-r', '-j', job, '-o', '%K %T').stdout.split('\n')
        for line in states:
            if line.endswith(' RUNNING'):
                task = line.split(' ')[0]
                part = os.path.join(round_dir, 'part-%s.jsonl.part' % task)
                if os.path.exists(part) and os.path.getsize(part) > 0:
                    running.append(task)
                    return True
        return False

    if not t.poll(a_task_under_way, 'a task under way'):
        return
    cancel = t.slurm('scancel', '%s_%s' % (job, running[0]))
    t.check(cancel.returncode == 0, 'scancel: ' + cancel.stderr)
    t.poll(lambda: os.path.exists(os.path.join(round_dir, 'result.json')), 'the merge')
    rows = t.rows('out')
    t.check(set(rows) == {'archive/' + n for n in expected}, 'first run: not every file listed')
    unfinished = [n for n, r in rows.items() if 'did not finish' in r[1]]
    t.check(unfinished, 'first run: no file of the cancelled task named as not scanned')
    t.check(all(rows[n][1] == 'failed: not scanned: task %s of job %s did not finish'
                % (running[0], job) for n in unfinished), 'first run: unfinished files misnamed')
    with open(os.path.join(t.work, 'out', 'summary.txt'), errors='surrogateescape') as f:
        summary = f.read()
    t.check(summary.startswith('%d files: ' % len(expected)) and 'did not finish' in summary,
            'first run: summary\n' + summary)

    got = t.companion('--shards', '4', '--wait', 'archive', 'out')
    t.check(got.returncode == 1, 'rerun: status %d (the link that leads nowhere fails), %s'
            % (got.returncode, got.stderr))
    rows = t.rows('out')
    t.check(set(rows) == {'archive/' + n for n in expected}, 'rerun: not every file listed')
    for name, status in expected.items():
        row = rows.get('archive/' + name, ['', ''])
        if status is None:
            t.check(row[1] == 'scanned' and row[2:8] == figures['archive/' + name],
                    '%r: %r, alone the tool gives %r'
                    % (name, row[1:8], figures['archive/' + name]))
        else:
            t.check(row[1].startswith(status) and not any(row[2:]), '%r: %r' % (name, row[1:]))
    failed = [r for r in rows.values() if r[1].startswith('failed')]
    t.check(len(failed) == 1, 'rerun: failures %r' % failed)
    t.check(got.stdout.endswith('%d files: %d scanned, %d skipped, 1 failed\nfailed:\n'
                                '"archive/gone.grid","failed: missing"%s\n'
                                % (len(expected), len(figures), len(expected) - len(figures) - 1,
                                   ',' * (len(failed[0]) - 2))),
            'rerun: summary\n' + got.stdout)
    # The scanned grids hold what the tool alone wrote into their copies;
    # every other file is as it was.
    after, written = snapshot(archive), snapshot(reference)
    for name, data in after.items():
        want = written[name] if 'archive/' + name in figures else unwritten[name]
        t.check(data == want, '%r: its bytes changed' % name)

    # A third run scans what was not scanned, and the grid changed since.
    with open(os.path.join(archive, 'many', 'g0007.grid'), 'wb') as f:
        f.write(grid(2, 1, [10, 30]))
    got = t.companion('--shards', '4', '--wait', 'archive', 'out')
    pending = len(expected) - len(figures) + 1
    t.check(('%d of %d files to scan' % (pending, len(expected))) in got.stdout,
            'third run: %s' % got.stdout)
    t.check(t.rows('out')['archive/many/g0007.grid'][1:8]
            == ['scanned', '2', '10', '30', '40', '20', '14.1421'], 'third run: the changed grid')


def changed_while_scanned(t):
    """A file that grows during its scan is named, not reported as scanned;
    the next run scans it."""
    os.makedirs(os.path.join(t.work, 'growing'))
    for name in ('grows.grid', 'still.grid'):
        with open(os.path.join(t.work, 'growing', name), 'wb') as f:
            f.write(SAMPLE)
    shim = os.path.join(t.work, 'shim')
    os.makedirs(shim)
    real = shutil.which('varnimoc-scan-folder', path=t.env['PATH'])
    with open(os.path.join(shim, 'varnimoc-scan-folder'), 'w') as f:
        f.write('#!/bin/sh\n"%s" "$@"; s=$?\n'
                'case $2 in *grows.grid) printf x >>"$2" ;; esac\nexit $s\n' % real)
    os.chmod(os.path.join(shim, 'varnimoc-scan-folder'), 0o755)
    env = dict(t.env, PATH=shim + os.pathsep + t.env['PATH'])
    got = t.companion('--wait', 'growing', 'grown', env=env)
    rows = t.rows('grown')
    t.check(got.returncode == 1 and rows['growing/grows.grid'][1]
            == 'failed: changed while it was scanned' and rows['growing/still.grid'][1]
            == 'scanned', 'a file that grows while scanned: %r %s' % (rows, got.stderr))
    got = t.companion('--wait', 'growing', 'grown')
    t.check(got.returncode == 0 and '1 of 2 files to scan' in got.stdout and
            t.rows('grown')['growing/grows.grid'][1] == 'scanned', 'its rerun: ' + got.stdout)


def sbatch_missing(t):
    bare = os.path.join(t.work, 'bare')
    os.makedirs(bare)
    env = dict(t.env, PATH=bare)
    got = t.companion('archive', 'elsewhere', env=env)
    t.check(got.returncode == 2 and 'sbatch is not on PATH' in got.stderr,
            'sbatch missing: status %d, %r' % (got.returncode, got.stderr))
    got = t.companion('--shards', '0', 'archive', 'elsewhere')
    t.check(got.returncode == 2 and got.stderr.startswith('usage: varnimoc-slurm-scan'),
            'a wrong argument: status %d, %r' % (got.returncode, got.stderr))


def transcript(t, exe):
    """doc/folders.md's examples, the cluster's among them, run as the doc test
    runs them, on this cluster."""
    # The cluster is this test's own: its SLURM_CONF is in the environment.
    missing = check_docs.missing
    check_docs.missing = lambda needs: missing([n for n in needs if n != 'slurm'])
    old = dict(os.environ)
    os.environ.update(t.env)
    try:
        out = io.StringIO()
        sys.stdout, saved = out, sys.stdout
        try:
            status = check_docs.check(os.path.join(ROOT, 'doc', 'folders.md'), exe, '', COMPANIONS)
        finally:
            sys.stdout = saved
        t.check(status == 0, 'doc/folders.md:\n' + out.getvalue())
    finally:
        os.environ.clear()
        os.environ.update(old)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe', required=True)
    opts = parser.parse_args()
    exe = os.path.abspath(opts.exe)
    with tempfile.TemporaryDirectory(prefix='varnimoc-slurm-') as scratch:
        state = os.path.join(scratch, 'slurm')
        started = subprocess.run(['sh', CLUSTER, 'start', state], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True)
        try:
            if started.returncode != 0:
                print('skipped: ' + (started.stderr.strip() or 'Slurm does not start'))
                return SKIP
            tools = os.path.join(scratch, 'bin')
            os.makedirs(tools)
            os.symlink(exe, os.path.join(tools, 'varnimoc'))
            path = os.pathsep.join([tools, COMPANIONS,
                                    os.environ.get('PATH', '/usr/bin:/bin')])
            env = dict(os.environ, PATH=path, SLURM_CONF=os.path.join(state, 'slurm.conf'))
            t = Test(os.path.join(scratch, 'work'), env)
            os.makedirs(os.path.join(t.work, 'archive'))
            expected = make_archive(os.path.join(t.work, 'archive'))
            cancelled_and_completed(t, exe, expected)
            changed_while_scanned(t)
            sbatch_missing(t)
            transcript(t, exe)
        finally:
            subprocess.run(['sh', CLUSTER, 'stop', state], stdin=subprocess.DEVNULL)
    print('slurm scan: %s' % ('%d checks failed' % len(t.failures) if t.failures
                              else 'every check holds'))
    return 1 if t.failures else 0


if __name__ == '__main__':
    sys.exit(main())
