#!/usr/bin/env python3
"""Times a chunk kernel as committed at an earlier revision against the same
kernel in a build of the working tree, block by block in one process (see
kernel_ab.cpp). Compiles the earlier kernel file, with that revision's
headers of grid/, under other names (stat_chunk_before, and its own
namespace for the shared inline code), links it with the build's grid
library, and runs the pair on a grid.

    bench/kernel_ab.py --build build --rev HEAD --kernel avx512 GRID [--passes 7]

Exits 77 (a skip to CTest) where the processor does not run the kernel or
the source folder is no git work tree.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77
# The project's own flags for the library (CMakeLists.txt), in a Release build.
FLAGS = ['-O3', '-DNDEBUG', '-std=c++20', '-ffp-contract=off', '-fno-math-errno']


def cache_value(build, name):
    with open(os.path.join(build, 'CMakeCache.txt')) as cache:
        for line in cache:
            match = re.match(re.escape(name) + r':[A-Z]+=(.*)', line)
            if match:
                return match.group(1)
    sys.exit(f'kernel_ab: {name} not in {build}/CMakeCache.txt')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default='build')
    parser.add_argument('--rev', default='HEAD')
    parser.add_argument('--kernel', choices=['avx2', 'avx512'], required=True)
    parser.add_argument('--passes', type=int, default=7)
    parser.add_argument('grid')
    args = parser.parse_args()

    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if subprocess.run(['git', '-C', source, 'rev-parse', '--git-dir'], capture_output=True).returncode:
        print('kernel_ab: no git work tree: skipped')
        return SKIP
    compiler = cache_value(args.build, 'CMAKE_CXX_COMPILER')
    kernel_file = f'grid/stat_chunk_{args.kernel}.cpp'

    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, 'grid'))
        listed = subprocess.run(['git', '-C', source, 'ls-tree', '--name-only', args.rev, 'grid/'],
                                capture_output=True, text=True, check=True).stdout.split()
        for path in listed:
            if path.endswith('.h') or path == kernel_file:
                with open(os.path.join(scratch, path), 'wb') as out:
                    out.write(subprocess.run(['git', '-C', source, 'show', f'{args.rev}:{path}'],
                                             capture_output=True, check=True).stdout)
        before = os.path.join(scratch, 'before.o')
        subprocess.run([compiler] + FLAGS + [
            '-I', scratch, f'-Dstat_chunk_{args.kernel}=stat_chunk_before',
            '-Dstat_binade=stat_binade_before', '-c', os.path.join(scratch, kernel_file),
            '-o', before], check=True)
        program = os.path.join(scratch, 'kernel_ab')
        subprocess.run([compiler] + FLAGS + [
            '-I', source, f'-DKERNEL_AFTER=stat_chunk_{args.kernel}',
            f'-DKERNEL_ID=stat_kernel::{args.kernel}',
            os.path.join(source, 'bench', 'kernel_ab.cpp'), before,
            os.path.join(args.build, 'grid', 'libgrid.a'), '-o', program], check=True)
        return subprocess.run([program, args.grid, str(args.passes)]).returncode


if __name__ == '__main__':
    sys.exit(main())
