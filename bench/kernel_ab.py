#!/usr/bin/env python3
"""Times a chunk kernel as committed at an earlier revision against the same
kernel in a build of the working tree, block by block in one process (see
kernel_ab.cpp). Compiles the earlier kernel file, with that revision's
headers of grid/, under other names (stat_chunk_before, and its own
namespace for the shared inline code), links it with the build's grid
library, and runs the pair on a grid. Both sides compile with the flags that
the build compiled the kernel file with (its compile_commands.json), less
-Werror and the include folders, so an earlier revision builds as the
project builds it.

    bench/kernel_ab.py --build build --rev HEAD --kernel avx512 GRID [--passes 7]

The kernel is a binade kernel's name in the table of kernels
(grid/stat_chunk.h): its file is grid/stat_chunk_<name>.cpp and its entry
point stat_chunk_<name>.

Exits 77 (a skip to CTest) where the processor does not run the kernel or
the source folder is no git work tree.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

SKIP = 77


def kernel_command(build, kernel_file):
    """(compiler, flags) with which `build` compiled `kernel_file`: the
    command of compile_commands.json without its source, output, include
    folders and -Werror (an earlier revision may warn where HEAD does not)."""
    path = os.path.join(build, 'compile_commands.json')
    try:
        with open(path) as f:
            entries = json.load(f)
    except OSError:
        sys.exit(f'kernel_ab: no {path}; configure the build with CMake first')
    for entry in entries:
        if entry['file'].replace(os.sep, '/').endswith('/' + kernel_file):
            args = entry.get('arguments') or shlex.split(entry['command'])
            break
    else:
        sys.exit(f'kernel_ab: {kernel_file} is not in {path}')
    flags, rest = [], iter(args[1:])
    for arg in rest:
        if arg in ('-o', '-c', '-I'):
            next(rest, None)
        elif not (arg.startswith('-I') or arg == '-Werror'):
            flags.append(arg)
    return args[0], flags


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build')
    parser.add_argument('--rev', default='HEAD')
    parser.add_argument('--kernel', required=True, help='a binade kernel, as named in stat_kernels')
    parser.add_argument('--passes', type=int, default=7)
    parser.add_argument('grid')
    args = parser.parse_args()

    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if subprocess.run(['git', '-C', source, 'rev-parse', '--git-dir'], capture_output=True).returncode:
        print('kernel_ab: no git work tree: skipped')
        return SKIP
    if not re.fullmatch(r'[a-z0-9_]+', args.kernel) or args.kernel == 'in_order':
        sys.exit(f'kernel_ab: {args.kernel} is not the name of a binade kernel')
    kernel_file = f'grid/stat_chunk_{args.kernel}.cpp'
    # The earlier kernel hands words to the in-order kernel of its own
    # revision, whose summary may have another layout than the build's.
    in_order_file = 'grid/stat_chunk_in_order.cpp'
    compiler, flags = kernel_command(args.build, kernel_file)

    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, 'grid'))
        listed = subprocess.run(['git', '-C', source, 'ls-tree', '--name-only', args.rev, 'grid/'],
                                capture_output=True, text=True, check=True).stdout.split()
        for path in listed:
            if path.endswith('.h') or path in (kernel_file, in_order_file):
                with open(os.path.join(scratch, path), 'wb') as out:
                    out.write(subprocess.run(['git', '-C', source, 'show', f'{args.rev}:{path}'],
                                             capture_output=True, check=True).stdout)
        # The shim hands on the running sums alone (see kernel_ab.cpp).
        shim = os.path.join(scratch, 'shim.cpp')
        with open(shim, 'w') as out:
            out.write('#include "grid/stat_chunk.h"\n'
                      'void kernel_ab_before(stat_sums& sums, const float* values, '
                      'std::size_t count, float nodata, float& bound) {\n'
                      '  stat_chunk_before(sums, values, count, nodata, bound);\n}\n')
        before = []
        for name in (kernel_file, in_order_file, 'shim.cpp'):
            before.append(os.path.join(scratch, name.replace('/', '_') + '.o'))
            subprocess.run([compiler] + flags + [
                '-I', scratch, f'-Dstat_chunk_{args.kernel}=stat_chunk_before',
                '-Dstat_chunk_in_order=stat_chunk_in_order_before',
                '-Dstat_binade=stat_binade_before', '-c', os.path.join(scratch, name),
                '-o', before[-1]], check=True)
        program = os.path.join(scratch, 'kernel_ab')
        subprocess.run([compiler] + flags + [
            '-I', source, f'-DKERNEL_NAME="{args.kernel}"',
            os.path.join(source, 'bench', 'kernel_ab.cpp')] + before + [
            os.path.join(args.build, 'grid', 'libgrid.a'), '-o', program], check=True)
        return subprocess.run([program, args.grid, str(args.passes)]).returncode


if __name__ == '__main__':
    sys.exit(main())
