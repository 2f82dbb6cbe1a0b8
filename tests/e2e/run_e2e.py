#!/usr/bin/env python3
"""End-to-end cases: run the built varnimoc on small grid files in a fresh
temporary folder and compare standard output byte for byte, the exit status,
standard error (always empty) and the grid's bytes afterwards.

    run_e2e.py --exe build/tool/varnimoc [--launcher "wine"] [--case NAME ...]
    run_e2e.py --list
"""

import argparse
import math
import os
import random
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# --- grid files -------------------------------------------------------------

def f32_bits(bits):
    """The float whose binary32 pattern is `bits` (NaN payloads survive in bytes only)."""
    return ('bits', bits)


def pack(values):
    values = list(values)
    if not any(isinstance(v, tuple) for v in values):
        return struct.pack('<%df' % len(values), *values)
    return b''.join(struct.pack('<I', v[1]) if isinstance(v, tuple) else struct.pack('<f', v)
                    for v in values)


def grid(ncols, nrows, nodata=-9999.0, cells=(), stats=(0, 0, 0, 0, 0, 0), xll=0.0, yll=0.0,
         cellsize=1.0):
    return pack([ncols, nrows, xll, yll, cellsize, nodata] + list(stats) + list(cells))


def with_stats(grid_bytes, stats):
    """`grid_bytes` with the statistics block replaced, as a full scan stores it."""
    block = pack(stats)
    padded = grid_bytes.ljust(24, b'\0')
    return padded[:24] + block + padded[48:]


def to_f32(x):
    """x rounded to binary32 (nearest, ties to even), as a Python float."""
    return struct.unpack('<f', struct.pack('<f', x))[0]


def scanned_statistics(cells, nodata):
    """The six statistics of a full scan, computed the plain way: one value at a
    time in file order, each binary32 square rounded before it is summed."""
    count = total = squares = 0.0
    minimum = maximum = 0.0
    for v in cells:
        if v == nodata:
            continue
        count += 1.0
        total = v + total
        squares = to_f32(v * v) + squares
        if count == 1.0:
            minimum = maximum = v
        elif minimum > v:
            minimum = v
        elif v > maximum:
            maximum = v
    average = total / count
    variance = (squares - (total * total) / count) / (count - 1.0)
    return (count, minimum, maximum, total, average, math.sqrt(variance))


# --- expected output ----------------------------------------------------------

NAN = float('nan')
NEG_NAN = -float('nan')  # sign bit set, as x86-64 arithmetic makes it
INF = float('inf')


def platform_from_argv():
    """The --platform argument, needed before the case table below is built."""
    for i, arg in enumerate(sys.argv):
        if arg == '--platform' and i + 1 < len(sys.argv):
            return sys.argv[i + 1]
        if arg.startswith('--platform='):
            return arg.split('=', 1)[1]
    return 'posix'


PLATFORM = platform_from_argv()  # 'posix' or 'windows'


def num(x):
    """A number as the platform's printf renders "%lg"."""
    if isinstance(x, str):
        return x
    return msvcrt_g(x) if PLATFORM == 'windows' else glibc_g(x)


def glibc_g(x):
    if math.isnan(x):
        return '-nan' if math.copysign(1.0, x) < 0 else 'nan'
    if math.isinf(x):
        return '-inf' if x < 0 else 'inf'
    return '%g' % x


def msvcrt_g(x):
    """The Windows C runtime as Wine provides it: the sixth digit rounded half
    away from zero on a 17-digit rendering, three exponent digits, its own
    infinity and NaN texts. Windows' own runtime prints -1.#IND only for the
    NaN that invalid arithmetic yields (0xFFF8000000000000) and -1.#QNAN for
    other negative NaNs; Wine's prints -1.#IND for every negative quiet NaN."""
    bits = struct.unpack('<Q', struct.pack('<d', x))[0]
    negative = bits >> 63 == 1
    if math.isnan(x):
        return '-1.#IND' if negative else '1.#QNAN'
    sign = '-' if negative else ''
    if math.isinf(x):
        return sign + '1.#INF'
    if x == 0:
        return sign + '0'
    rendered = '%.16e' % abs(x)  # 17 significant digits
    digits = rendered[0] + rendered[2:18]
    exponent = int(rendered[19:])
    kept = int(digits[:6]) + (1 if digits[6] >= '5' else 0)
    if kept == 1000000:
        kept //= 10
        exponent += 1
    six = str(kept)
    if -4 <= exponent < 6:
        if exponent >= 0:
            text = six[:exponent + 1] + '.' + six[exponent + 1:]
        else:
            text = '0.' + '0' * (-exponent - 1) + six
        text = text.rstrip('0').rstrip('.')
    else:
        mantissa = (six[0] + '.' + six[1:]).rstrip('0').rstrip('.')
        text = '%se%s%03d' % (mantissa, '-' if exponent < 0 else '+', abs(exponent))
    return sign + text


BANNER = b'\ncalculating the statistics of a grid \n\n'
USAGE_PROMPT = b'usage: varnimoc <grid> [full]\n\ninput grid name: '


def geometry(name, ncols, nrows, xll, yll, cellsize, nodata):
    text = '\nstatistics for %s\n' % name
    text += 'ncols         : %s\n' % num(ncols)
    text += 'nrows         : %s\n' % num(nrows)
    text += 'xll           : %s\n' % num(xll)
    text += 'yll           : %s\n' % num(yll)
    text += 'cellsize      : %s\n' % num(cellsize)
    text += 'Nodata-value  : %s\n\n' % num(nodata)
    return text.encode('utf-8', 'surrogateescape')


def statistics(nvalid, minimum, maximum, total, average, stddev):
    labels = ['number of valid values', 'Minimum               ', 'Maximum               ',
              'Sum                   ', 'average               ', 'standard deviation    ']
    values = [nvalid, minimum, maximum, total, average, stddev]
    text = ''.join('%s : %s \n' % (l, num(v)) for l, v in zip(labels, values))
    return (text + '\n').encode()


def retry(name):
    return b'error opening ' + name + b' \r\nplease enter input file name: '


# --- the cases ----------------------------------------------------------------

SAME = object()  # the file's bytes stay as they were

# A 2 x 2 grid with one no-data cell, a stored block, and bytes after the cells.
SMALL = grid(2.9, 2, -9999, [1.0, -9999.0, 3.0, 4.0, 77.0], stats=(3, 1, 4, 8, 2.5, 1.5),
             xll=1000000.0, yll=-12.25, cellsize=0.5)
SMALL_GEOMETRY = (2.9000000953674316, 2, 1e6, -12.25, 0.5, -9999)
SMALL_STORED = (3, 1, 4, 8, 2.5, 1.5)
# Scan of 1, 3, 4: sum 8, average 8/3, sample variance (26 - 64/3) / 2.
SMALL_SCANNED = (3, 1, 4, 8, 8 / 3, math.sqrt((26 - 64 / 3) / 2))

QNAN = 0x7FC00000
NEG_QNAN = 0xFFC00000


class Case:
    def __init__(self, name, args, stdout, status=0, stdin=b'', files=None, after=None,
                 dirs=(), windows_status=None):
        self.name = name
        self.args = args
        self.stdout = stdout
        self.status = status
        # Windows keeps the whole status where 8-bit platforms cap it.
        self.windows_status = status if windows_status is None else windows_status
        self.stdin = stdin
        self.files = files or {}
        self.after = after or {}  # file name -> expected bytes, or SAME
        self.dirs = dirs


def report(name, geom, stats):
    return geometry(name, *geom) + statistics(*stats)


LONG_DIR = '/'.join(['d' * 50] * 5)  # five nested folders: a 300-character name
LONG_NAME = LONG_DIR + '/' + 'g' * 44 + '.bin'

CASES = [
    Case('report_prints_the_stored_block', ['g.bin'],
         BANNER + report('g.bin', SMALL_GEOMETRY, SMALL_STORED),
         files={'g.bin': SMALL}, after={'g.bin': SAME}),
    Case('full_scan_stores_and_prints_fresh_values', ['g.bin', 'full'],
         BANNER + report('g.bin', SMALL_GEOMETRY, SMALL_SCANNED),
         files={'g.bin': SMALL},
         after={'g.bin': with_stats(SMALL, SMALL_SCANNED)}),
    *[Case('mode_%s_is_no_scan' % label, ['g.bin', mode],
           BANNER + report('g.bin', SMALL_GEOMETRY, SMALL_STORED),
           files={'g.bin': SMALL}, after={'g.bin': SAME})
      for label, mode in [('Full', 'Full'), ('full2', 'full2'), ('fu', 'fu'),
                          ('blank', 'full '), ('empty', ''), ('long', 'full' * 100)]],
    Case('three_arguments_are_no_scan', ['g.bin', 'full', 'full'],
         BANNER + report('g.bin', SMALL_GEOMETRY, SMALL_STORED),
         files={'g.bin': SMALL}, after={'g.bin': SAME}),
    Case('prompt_answer_names_the_grid', [],
         BANNER + USAGE_PROMPT + b'\n' + report('my grid.bin', SMALL_GEOMETRY, SMALL_STORED),
         stdin=b'my grid.bin\r\n', files={'my grid.bin': SMALL}, after={'my grid.bin': SAME}),
    Case('prompt_end_of_input_then_gives_up', [],
         BANNER + USAGE_PROMPT + b'\n' + retry(b''), status=1),
    Case('prompt_empty_line_then_gives_up', [],
         BANNER + USAGE_PROMPT + b'\n' + retry(b''), status=1, stdin=b'\n\n'),
    Case('retry_until_a_grid_opens', ['missing.bin', 'full'],
         BANNER + retry(b'missing.bin') + b'\r\n' + retry(b'a folder') + b'\r\n'
         + report('g.bin', SMALL_GEOMETRY, SMALL_SCANNED),
         stdin=b'a folder\ng.bin', dirs=['a folder'], files={'g.bin': SMALL},
         after={'g.bin': with_stats(SMALL, SMALL_SCANNED)}),
    Case('retry_empty_answer_gives_up', ['missing.bin'],
         BANNER + retry(b'missing.bin'), status=1, stdin=b'\nnever read\n'),
    Case('retry_end_of_input_gives_up', ['missing.bin'],
         BANNER + retry(b'missing.bin') + b'\r\n' + retry(b'nope'), status=1, stdin=b'nope'),
    Case('names_are_printed_literally', ['%s%n%x.bin'],
         BANNER + report('%s%n%x.bin', SMALL_GEOMETRY, SMALL_STORED),
         files={'%s%n%x.bin': SMALL}, after={'%s%n%x.bin': SAME}),
    Case('a_300_character_name_is_held_whole', [LONG_NAME, 'full'],
         BANNER + report(LONG_NAME, SMALL_GEOMETRY, SMALL_SCANNED),
         dirs=[LONG_DIR], files={LONG_NAME: SMALL},
         after={LONG_NAME: with_stats(SMALL, SMALL_SCANNED)}),
    Case('empty_file_report_is_all_zero', ['e.bin'],
         BANNER + report('e.bin', (0,) * 6, (0,) * 6), files={'e.bin': b''},
         after={'e.bin': SAME}),
    Case('empty_file_full_scan_writes_a_48_byte_file', ['e.bin', 'full'],
         BANNER + report('e.bin', (0,) * 6, (0, 0, 0, 0, NEG_NAN, NEG_NAN)),
         files={'e.bin': b''},
         after={'e.bin': b'\0' * 24 + pack([0, 0, 0, 0, f32_bits(NEG_QNAN), f32_bits(NEG_QNAN)])}),
    Case('missing_cells_fail_in_row_3_column_3', ['g.bin', 'full'],
         BANNER + geometry('g.bin', 4, 3, 0, 0, 1, -1) + b'error in row 3, column 3\n',
         status=3, files={'g.bin': grid(4, 3, -1, [5.0] * 10)}, after={'g.bin': SAME}),
    Case('a_partial_cell_fails', ['g.bin', 'full'],
         BANNER + geometry('g.bin', 2, 2, 0, 0, 1, -1) + b'error in row 2, column 1\n',
         status=2, files={'g.bin': grid(2, 2, -1, [5.0] * 2) + b'\x01\x02'},
         after={'g.bin': SAME}),
    Case('a_50_byte_file_fails_at_the_first_cell', ['g.bin', 'full'],
         BANNER + geometry('g.bin', 1, 1, 0, 0, 1, -1) + b'error in row 1, column 1\n',
         status=1, files={'g.bin': grid(1, 1, -1) + b'\0\0'}, after={'g.bin': SAME}),
    Case('failure_in_row_300_exits_255', ['g.bin', 'full'],
         BANNER + geometry('g.bin', 1, 300, 0, 0, 1, -1) + b'error in row 300, column 1\n',
         status=255, windows_status=300, files={'g.bin': grid(1, 300, -1, [1.0] * 299)},
         after={'g.bin': SAME}),
    Case('special_header_values_are_printed', ['g.bin'],
         BANNER + report('g.bin', (NAN, INF, -INF, NEG_NAN, 1e-7, 123456792),
                         (1.5e+20, -0.0, 0.0001, 1e-5, 100000, 1e6)),
         files={'g.bin': pack([f32_bits(QNAN), INF, -INF, f32_bits(NEG_QNAN), 1e-7, 123456789.0,
                               1.5e20, -0.0, 0.0001, 1e-5, 100000.0, 1e6])},
         after={'g.bin': SAME}),
    # NaNs with payloads: the header's fields are printed as they are widened.
    Case('nan_payloads_in_the_header_are_printed', ['g.bin'],
         BANNER + report('g.bin', (NAN, NEG_NAN, 1, 1, 1, -9999),
                         (NEG_NAN, NAN, 0, 0, 0, 0)),
         files={'g.bin': pack([f32_bits(0x7FC12345), f32_bits(0xFFC00001), 1.0, 1.0, 1.0,
                               -9999.0, f32_bits(0xFFA00000), f32_bits(0x7F800001), 0, 0, 0,
                               0])},
         after={'g.bin': SAME}),
    Case('nan_nodata_takes_every_cell', ['g.bin', 'full'],
         BANNER + report('g.bin', (2, 1, 0, 0, 1, NAN), (2, 5, 5, NAN, NAN, NAN)),
         files={'g.bin': grid(2, 1, f32_bits(QNAN), [5.0, f32_bits(QNAN)])},
         after={'g.bin': with_stats(grid(2, 1, f32_bits(QNAN), [5.0, f32_bits(QNAN)]),
                                    (2, 5, 5, f32_bits(QNAN), f32_bits(QNAN), f32_bits(QNAN)))}),
    Case('negative_zero_nodata_skips_both_zeros', ['g.bin', 'full'],
         BANNER + report('g.bin', (4, 1, 0, 0, 1, -0.0), (2, -2, 6, 4, 2, math.sqrt(32))),
         files={'g.bin': grid(4, 1, -0.0, [0.0, 6.0, -0.0, -2.0])},
         after={'g.bin': with_stats(grid(4, 1, -0.0, [0.0, 6.0, -0.0, -2.0]),
                                    (2, -2, 6, 4, 2, math.sqrt(32)))}),
    # inf + -inf in the sum is an invalid operation: x86-64's negative NaN on every processor.
    Case('infinities_of_both_signs_give_the_negative_nan', ['g.bin', 'full'],
         BANNER + report('g.bin', (3, 1, 0, 0, 1, -9999),
                         (3, -INF, INF, NEG_NAN, NEG_NAN, NEG_NAN)),
         files={'g.bin': grid(3, 1, -9999, [INF, -INF, 1.0])},
         after={'g.bin': with_stats(grid(3, 1, -9999, [INF, -INF, 1.0]),
                                    (3, -INF, INF, f32_bits(NEG_QNAN), f32_bits(NEG_QNAN),
                                     f32_bits(NEG_QNAN)))}),
    Case('all_no_data', ['g.bin', 'full'],
         BANNER + report('g.bin', (3, 1, 0, 0, 1, 7), (0, 0, 0, 0, NEG_NAN, NEG_NAN)),
         files={'g.bin': grid(3, 1, 7, [7.0] * 3)},
         after={'g.bin': with_stats(grid(3, 1, 7, [7.0] * 3),
                                    (0, 0, 0, 0, f32_bits(NEG_QNAN), f32_bits(NEG_QNAN)))}),
]

ODD_NAME = os.fsdecode(b'odd %d\n\xff\xfe name.bin')  # a newline and bytes that are not UTF-8
TOO_LONG = 'n' * 4096

CASES += [
    Case('a_name_too_long_for_the_system_is_retried', [TOO_LONG],
         BANNER + retry(TOO_LONG.encode()), status=1),
]

# Cases that rest on POSIX names and devices.
if PLATFORM == 'posix':
    CASES += [
        Case('odd_bytes_in_a_name_are_kept', [ODD_NAME, 'full'],
             BANNER + report(ODD_NAME, SMALL_GEOMETRY, SMALL_SCANNED),
             files={ODD_NAME: SMALL}, after={ODD_NAME: with_stats(SMALL, SMALL_SCANNED)}),
        # /dev/full opens, reads as zeros (no cell to scan) and refuses the write.
        Case('a_write_back_lost_on_flush_exits_3', ['/dev/full', 'full'],
             BANNER + geometry('/dev/full', *(0,) * 6)
             + b'fwrite did not wrote the correct number of arguments!\n',
             status=3),
        # A pipe reads and reopens, but cannot be positioned.
        Case('a_pipe_cannot_be_positioned_exits_2', ['/dev/stdin', 'full'],
             BANNER + geometry('/dev/stdin', *(0,) * 6) + b'fseek failed for file /dev/stdin\n',
             status=2, stdin=b'\0' * 48),
    ]


# --- fault procedures (Linux) -----------------------------------------------------

SKIP = 77  # CTest's skip status for these tests


class Procedure:
    """A check that needs more than one run of the tool: `run(exe, launcher, work)`
    returns a list of problems, or SKIP."""

    def __init__(self, name, run):
        self.name = name
        self.run = run


def plain_sums_of_a_large_grid(exe, launcher, work):
    """A full scan of 700 x 600 elevations after one huge cell, 10% no-data: the
    sums grow far beyond the values, which then round to the sums' last place.
    The expected report and block come from the plain one-by-one sums, computed
    here (not at import: they take a moment). Both are binary32 or six digits,
    so this checks the whole path; the last bits of the sums are checked by the
    unit tests, which see them."""
    rng = random.Random(11)
    cells = [to_f32(3e12)] + [-9999.0 if rng.random() < 0.1 else to_f32(rng.uniform(-50, 4000))
                              for _ in range(700 * 600 - 1)]
    big = grid(700, 600, -9999, cells)
    stats = scanned_statistics(cells, -9999.0)
    case = Case('', ['big.bin', 'full'],
                BANNER + report('big.bin', (700, 600, 0, 0, 1, -9999), stats),
                files={'big.bin': big}, after={'big.bin': with_stats(big, stats)})
    return run_case(case, exe, launcher)


def killed_mid_scan(exe, launcher, work):
    # 65536 x 65536 cells of a sparse file: a scan of many seconds.
    path = os.path.join(work, 'big.grid')
    with open(path, 'wb') as f:
        f.write(grid(65536, 65536, 1.0, stats=(9, 8, 7, 6, 5, 4)))
        f.truncate(48 + 4 * 65536 * 65536)
    before = os.stat(path)
    with open(path, 'rb') as f:
        head = f.read(4096)
    proc = subprocess.Popen(launcher + [exe, path, 'full'], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
    # Kill once the scan is well under way: the tool's read position is past 64 MiB.
    deadline = time.monotonic() + 30
    position = 0
    while position < (64 << 20) and time.monotonic() < deadline and proc.poll() is None:
        position = max([0] + [read_position(proc.pid, fd) for fd in open_fds(proc.pid, path)])
        time.sleep(0.005)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    problems = []
    if position < (64 << 20):
        problems.append('the scan was not seen under way (position %d)' % position)
    after = os.stat(path)
    with open(path, 'rb') as f:
        if f.read(4096) != head:
            problems.append('the first bytes changed')
    if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
        problems.append('the file was written (size or modification time changed)')
    return problems


def open_fds(pid, path):
    fds = []
    try:
        for fd in os.listdir('/proc/%d/fd' % pid):
            try:
                if os.readlink('/proc/%d/fd/%s' % (pid, fd)) == path:
                    fds.append(fd)
            except OSError:
                pass
    except OSError:
        pass
    return fds


def read_position(pid, fd):
    try:
        with open('/proc/%d/fdinfo/%s' % (pid, fd)) as f:
            for line in f:
                if line.startswith('pos:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def concurrent_scans(exe, launcher, work):
    cells = [float((i * 7919) % 1000) - 500.0 for i in range(1024 * 1024)]
    data = grid(1024, 1024, -500.0, cells)
    for name in ('alone.grid', 'shared.grid'):
        with open(os.path.join(work, name), 'wb') as f:
            f.write(data)
    alone = subprocess.run(launcher + [exe, 'alone.grid', 'full'], cwd=work,
                           stdin=subprocess.DEVNULL, capture_output=True)
    runs = [subprocess.Popen(launcher + [exe, 'shared.grid', 'full'], cwd=work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            for _ in range(2)]
    outputs = [r.communicate()[0] for r in runs]
    problems = []
    if alone.returncode != 0 or any(r.returncode != 0 for r in runs):
        problems.append('statuses %d, %s' % (alone.returncode, [r.returncode for r in runs]))
    if any(o != alone.stdout.replace(b'alone.grid', b'shared.grid') for o in outputs):
        problems.append('the concurrent reports differ from a scan alone')
    with open(os.path.join(work, 'alone.grid'), 'rb') as a, \
            open(os.path.join(work, 'shared.grid'), 'rb') as b:
        if a.read() != b.read():
            problems.append('the files differ after concurrent scans')
    return problems


def read_only_for_a_user(exe, launcher, work):
    path = os.path.join(work, 'g.bin')
    with open(path, 'wb') as f:
        f.write(SMALL)
    os.chmod(path, 0o444)
    prefix = []
    if os.geteuid() == 0:
        # Root ignores permission bits: drop to nobody for the run.
        setpriv = shutil.which('setpriv')
        if setpriv is None:
            print('skipped: running as root and setpriv is not available')
            return SKIP
        os.chmod(work, 0o755)
        prefix = [setpriv, '--reuid=65534', '--regid=65534', '--clear-groups']
    expected = BANNER + retry(b'g.bin')
    problems = []
    for mode in ([], ['full']):
        proc = subprocess.run(prefix + launcher + [exe, 'g.bin'] + mode, cwd=work,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if proc.stdout != expected or proc.returncode != 1:
            problems.append('%r: status %d, output %r' % (mode, proc.returncode, proc.stdout))
    with open(path, 'rb') as f:
        if f.read() != SMALL:
            problems.append('the file changed')
    return problems


# --- grids past 4 GiB -------------------------------------------------------------

# 4099 x 262464 cells: 4 GiB and 8 MiB, made as a sparse file whose holes are
# cells of 0, the no-data value. The 4 GiB mark falls inside row 261953, not
# at a row's start, so rows and columns past it come from 64-bit arithmetic.
# The header's fields are integers below 2^24: exact in binary32.
BIG_COLS, BIG_ROWS = 4099, 262464
BIG_CELLS = BIG_COLS * BIG_ROWS
MARK = 1 << 32
MARK_CELL = (MARK - 48) // 4  # the cell that starts at byte 2^32
assert 48 + 4 * MARK_CELL == MARK and 48 + 4 * BIG_CELLS > MARK
# The valid cells: the first; the last before the mark and the first at it;
# one 100 rows further on; the last. The maximum lies past the mark, and
# three of the five count only if the cells past it are read.
BIG_VALID = [(0, 2.5), (MARK_CELL - 1, -1.25), (MARK_CELL, 1024.0),
             (MARK_CELL + 100 * BIG_COLS + 7, 3.0), (BIG_CELLS - 1, 0.5)]


def sparse_files_hold(folder):
    """Whether `folder` keeps holes in files and reports them (SEEK_DATA), so
    that a 4 GiB grid costs a few blocks; a filesystem that fills holes in
    would be filled. Probed with 64 MiB and one byte in its middle."""
    try:
        fd, probe = tempfile.mkstemp(prefix='varnimoc-probe-', dir=folder)
        os.close(fd)
    except OSError:  # not there, or not writable
        return False
    try:
        if os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize < (16 << 20):
            return False
        with open(probe, 'wb') as f:
            f.truncate(64 << 20)
            f.seek(32 << 20)
            f.write(b'x')
        with open(probe, 'rb') as f:
            first_data = os.lseek(f.fileno(), 0, os.SEEK_DATA)
        return os.stat(probe).st_blocks * 512 < (1 << 20) and first_data >= (16 << 20)
    except (OSError, AttributeError):
        return False
    finally:
        if os.path.exists(probe):
            os.remove(probe)


def write_sparse_grid(path, size):
    """The 4 GiB grid's header and valid cells, its other cells holes, cut to
    `size` bytes. Returns the header and cells written, as (offset, bytes)."""
    pieces = [(0, grid(BIG_COLS, BIG_ROWS, 0.0, stats=(9, 8, 7, 6, 5, 4)))]
    pieces += [(48 + 4 * i, pack([v])) for i, v in BIG_VALID if 48 + 4 * i + 4 <= size]
    with open(path, 'wb') as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
    return pieces


def data_extents(path):
    """The file's stretches that are not holes, as (start, end) pairs."""
    extents = []
    with open(path, 'rb') as f:
        fd = f.fileno()
        end = os.fstat(fd).st_size
        position = 0
        while position < end:
            try:
                start = os.lseek(fd, position, os.SEEK_DATA)
            except OSError:  # no data after `position`
                break
            position = os.lseek(fd, start, os.SEEK_HOLE)
            extents.append((start, position))
    return extents


def file_state(path):
    """What a run must leave as it was: the size, where the data lies, and the
    data's bytes (a few blocks of a sparse grid)."""
    extents = data_extents(path)
    contents = []
    with open(path, 'rb') as f:
        for start, end in extents:
            f.seek(start)
            contents.append(f.read(end - start))
    return os.path.getsize(path), extents, contents


def past_4_gib(exe, launcher, work, size, case, block):
    """Runs a full scan of the grid of BIG_VALID cut to `size` bytes; checks the
    output and status against `case`, and that the file afterwards is the file
    before, with `block` as bytes 24 to 47 if it is not None."""
    if launcher and os.path.basename(launcher[0]) not in ('wine', 'wine64'):
        # Four billion bytes through an emulated processor take minutes.
        print('skipped: a scan of 4 GiB under %s' % launcher[0])
        return SKIP
    # A memory filesystem where there is one: it reads holes as the zero page,
    # where a disk's fills 4 GiB of page cache with zeros (1 s against 13 s).
    if os.path.isdir(SHM) and sparse_files_hold(SHM):
        with tempfile.TemporaryDirectory(prefix='varnimoc-e2e-', dir=SHM) as shm:
            return scan_sparse_grid(exe, launcher, shm, size, case, block)
    if not sparse_files_hold(work):
        print('skipped: %s does not keep a 4 GiB sparse file in a few blocks' % work)
        return SKIP
    return scan_sparse_grid(exe, launcher, work, size, case, block)


SHM = '/dev/shm'


def scan_sparse_grid(exe, launcher, work, size, case, block):
    path = os.path.join(work, 'big.grid')
    write_sparse_grid(path, size)
    size, extents, contents = file_state(path)
    proc = subprocess.run(launcher + [exe, 'big.grid', 'full'], cwd=work,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    problems = output_problems(case, proc)
    if block is not None:  # the header lies at the start of the first extent
        contents[0] = contents[0][:24] + block + contents[0][48:]
    after = file_state(path)
    if after[:2] != (size, extents):
        problems.append('size or data extents changed: %r, %r to %r, %r'
                        % (size, extents[:4], after[0], after[1][:4]))
    elif after[2] != contents:
        problems.append('the data afterwards is not the data before%s'
                        % ('' if block is None else ' with bytes 24 to 47 stored'))
    return problems


def full_scan_past_4_gib(exe, launcher, work):
    values = [v for _, v in BIG_VALID]  # in file order; every other cell is no-data
    stats = scanned_statistics(values, 0.0)
    geom = (BIG_COLS, BIG_ROWS, 0, 0, 1, 0)
    case = Case('', [], BANNER + report('big.grid', geom, stats))
    return past_4_gib(exe, launcher, work, 48 + 4 * BIG_CELLS, case, pack(stats))


def cut_past_4_gib(exe, launcher, work):
    # Cut 1000 cells and two bytes past the mark: the cell after those is the
    # first that cannot be read whole.
    size = MARK + 4 * 1000 + 2
    failed = (size - 48) // 4
    row, column = failed // BIG_COLS + 1, failed % BIG_COLS + 1
    # POSIX caps the status at 255; Windows keeps the row, of which Wine passes
    # on the low 8 bits: neither 0 nor 255 here.
    assert row > 255 and row & 0xFF not in (0, 255)
    case = Case('', [], BANNER + geometry('big.grid', BIG_COLS, BIG_ROWS, 0, 0, 1, 0)
                + b'error in row %d, column %d\n' % (row, column),
                status=255, windows_status=row)
    return past_4_gib(exe, launcher, work, size, case, None)


CASES += [Procedure('full_scan_of_420000_cells_matches_the_plain_sums',
                    plain_sums_of_a_large_grid),
          Procedure('full_scan_counts_the_cells_past_4_gib', full_scan_past_4_gib),
          Procedure('a_grid_cut_past_4_gib_fails_at_its_row_and_column', cut_past_4_gib)]

if PLATFORM == 'posix':
    CASES += [
        Procedure('killed_mid_scan_leaves_the_file_unchanged', killed_mid_scan),
        Procedure('two_concurrent_scans_agree', concurrent_scans),
        Procedure('a_read_only_grid_is_retried', read_only_for_a_user),
    ]


# --- running --------------------------------------------------------------------

def output_problems(case, proc):
    """How the finished run `proc` differs from `case` in its standard output,
    exit status and standard error."""
    stdout, status = case.stdout, case.status
    if PLATFORM == 'windows':
        # Standard output is in text mode: every line feed leaves as CR LF.
        stdout = stdout.replace(b'\n', b'\r\n')
        # Wine hands on only the low 8 bits of the Windows exit status.
        status = case.windows_status & 0xFF
    problems = []
    if proc.stdout != stdout:
        problems.append('stdout differs:\n  expected %r\n  actual   %r' % (stdout, proc.stdout))
    if proc.returncode != status:
        problems.append('exit status %d, expected %d' % (proc.returncode, status))
    if proc.stderr:
        problems.append('unexpected standard error: %r' % proc.stderr)
    return problems


def run_case(case, exe, launcher):
    with tempfile.TemporaryDirectory(prefix='varnimoc-e2e-') as work:
        if isinstance(case, Procedure):
            return case.run(exe, launcher, work)
        for d in case.dirs:
            os.makedirs(os.path.join(work, d))
        for name, data in case.files.items():
            with open(os.path.join(work, name), 'wb') as f:
                f.write(data)
        args = [os.fsencode(a) if isinstance(a, str) else a for a in case.args]
        proc = subprocess.run(launcher + [exe] + args, cwd=work, input=case.stdin,
                              capture_output=True, timeout=60)
        problems = output_problems(case, proc)
        for name, expected in case.after.items():
            if expected is SAME:
                expected = case.files[name]
            with open(os.path.join(work, name), 'rb') as f:
                actual = f.read()
            if actual != expected:
                problems.append('%s afterwards:\n  expected %r\n  actual   %r'
                                % (name, expected, actual))
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe')
    parser.add_argument('--launcher', default='', help='command prefix, e.g. "wine"')
    parser.add_argument('--case', action='append', help='run only these cases')
    parser.add_argument('--list', action='store_true', help='print the case names')
    parser.add_argument('--platform', choices=['posix', 'windows'], default='posix',
                        help='what the executable was built for')
    opts = parser.parse_args()
    if opts.list:
        print(';'.join(c.name for c in CASES), end='')
        return 0
    exe = os.path.abspath(opts.exe)
    launcher = shlex.split(opts.launcher)
    chosen = [c for c in CASES if not opts.case or c.name in opts.case]
    if opts.case and len(chosen) != len(opts.case):
        print('unknown case in %s' % opts.case)
        return 2
    failed = 0
    skipped = 0
    for case in chosen:
        problems = run_case(case, exe, launcher)
        if problems == SKIP:
            skipped += 1
            continue
        print('%s %s' % ('FAIL' if problems else 'ok  ', case.name))
        for p in problems:
            print('  ' + p)
        failed += bool(problems)
    if failed:
        return 1
    return SKIP if skipped and skipped == len(chosen) else 0


if __name__ == '__main__':
    sys.exit(main())
