#!/usr/bin/env python3
"""Runs the examples of a document and compares what they print with what the
document shows, so that no transcript, snippet or script in the docs can drift
from the tool.

A document marks its examples with a comment on the line before a block:

  Markdown:  <!-- file: NAME -->        the next fenced block is saved as NAME
             <!-- run [needs=A,B] -->    the next fenced block is a transcript
  man page:  .\\" file NAME             the next .nf ... .fi block is saved as NAME
             .\\" run [needs=A,B]       the next .nf ... .fi block is a transcript

A plain-text README for Windows needs no marker: a line "    C:\\...> COMMAND"
and the indented lines below it are a transcript, of the executable itself
when COMMAND starts with varnimoc, else of cmd.exe with varnimoc on its PATH
and the scratch folder shown as the prompt's folder. Its
scripts stand between "----- NAME -----" and "----- end of NAME -----", and
each must be the same text as README.md's file of that name.

A transcript holds commands, each on a line of its own after "$ ", and below
each the output it prints (standard output and standard error, as a console
shows them). Every example of a document runs in order in one scratch folder,
which holds the sample grid at tests/data/sample.grid and a copy of it as
dem.grid, and has `varnimoc` (the built executable, behind the launcher) on
its PATH. A transcript that needs numpy, gdal (GDAL's Python bindings) or a
program such as gdalinfo is skipped, with the reason, where that is missing.

    check_docs.py --exe build/tool/varnimoc [--launcher "qemu-..."] README.md doc/varnimoc.1.in
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, 'tests', 'data', 'sample.grid')


def example(kind, arg, body, line):
    """(kind, file name, needs, body, line) of a marked block: a file's
    marker names it, a transcript's may name what it needs."""
    arg = (arg or '').strip()
    if kind == 'file':
        return (kind, arg, [], body, line)
    return (kind, '', [n for n in arg.replace('needs=', '').split(',') if n], body, line)


def markdown_examples(text):
    """(kind, argument, needs, body) for every marked block of a Markdown text."""
    lines = text.split('\n')
    examples = []
    for i, line in enumerate(lines):
        m = re.fullmatch(r'<!-- (file|run)(?::? ?(.*?))? -->', line.strip())
        if not m:
            continue
        fence = lines[i + 1] if i + 1 < len(lines) else ''
        if not fence.startswith('```'):
            raise SystemExit('line %d: a marker must stand right before a fenced block' % (i + 1))
        end = next(j for j in range(i + 2, len(lines)) if lines[j] == '```')
        body = '\n'.join(lines[i + 2:end])
        examples.append(example(m.group(1), m.group(2), body, i + 1))
    return examples


def roff_text(line):
    """The text that a line of a .nf block shows."""
    return (line.replace('\\e', '\\').replace('\\-', '-').replace("\\(aq", "'")
            .replace('\\(dq', '"').replace('\\&', ''))


def man_examples(text):
    lines = text.split('\n')
    examples = []
    for i, line in enumerate(lines):
        m = re.fullmatch(r'\.\\" (file|run)(?: (.*))?', line.strip())
        if not m:
            continue
        start = next(j for j in range(i + 1, len(lines)) if lines[j] == '.nf')
        end = next(j for j in range(start + 1, len(lines)) if lines[j] == '.fi')
        body = '\n'.join(roff_text(x) for x in lines[start + 1:end])
        examples.append(example(m.group(1), m.group(2), body, i + 1))
    return examples


def windows_examples(text):
    """A plain-text document for Windows: a transcript is a command after a
    prompt such as "    C:\\grids> ", indented four blanks, and the indented
    lines below it, up to the next prompt."""
    lines = text.split('\n')
    examples = []
    i = 0
    while i < len(lines):
        m = re.fullmatch(r'----- (\S+) -----', lines[i])
        if m:
            close = '----- end of %s -----' % m.group(1)
            if close not in lines[i + 1:]:
                raise SystemExit('line %d: no "%s" below it' % (i + 1, close))
            end = lines.index(close, i + 1)
            examples.append(('file', m.group(1), [], '\n'.join(lines[i + 1:end]), i + 1))
            i = end + 1
            continue
        m = re.fullmatch(r'    ([A-Z]:\\[^>]*)> (.*)', lines[i])
        if not m:
            i += 1
            continue
        out = []
        j = i + 1
        while j < len(lines) and (lines[j].startswith('    ') or not lines[j].strip()):
            if re.fullmatch(r'    [A-Z]:\\[^>]*> .*', lines[j]):
                break
            out.append(lines[j][4:])
            j += 1
        examples.append(('exe', m.group(1), [], '$ %s\n%s' % (m.group(2), '\n'.join(out)), i + 1))
        i = j
    return examples


def readme_file(name):
    """The text of README.md's file NAME, or None."""
    with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
        files = [body for kind, arg, _, body, _ in markdown_examples(f.read()) if arg == name]
    return files[0] if files else None


def windows_path(path):
    """`path` as a Windows program sees it: itself on Windows, on Wine's Z: drive elsewhere."""
    return path if os.name == 'nt' else 'Z:' + path.replace('/', '\\')


def transcript(body):
    """[(command, expected output)] of a transcript."""
    steps = []
    for line in body.split('\n'):
        if line.startswith('$ '):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise SystemExit('output before the first command: %r' % line)
    return [(cmd, '\n'.join(out)) for cmd, out in steps]


def python_with(module):
    """An interpreter that imports `module`: this one, or the system's."""
    for exe in (sys.executable, '/usr/bin/python3'):
        if exe and os.path.exists(exe) and subprocess.run(
                [exe, '-c', 'import ' + module], capture_output=True).returncode == 0:
            return exe
    return None


def shims(folder, exe, launcher):
    """`varnimoc` and `python3` for the examples, in `folder`."""
    os.makedirs(folder)
    prefix = ' '.join(shlex.quote(x) for x in shlex.split(launcher or '') + [os.path.abspath(exe)])
    with open(os.path.join(folder, 'varnimoc'), 'w') as f:
        f.write('#!/bin/sh\nexec %s "$@"\n' % prefix)
    python = python_with('numpy, osgeo.gdal') or python_with('numpy') or sys.executable
    with open(os.path.join(folder, 'python3'), 'w') as f:
        f.write('#!/bin/sh\nexec %s "$@"\n' % shlex.quote(python))
    for name in ('varnimoc', 'python3'):
        os.chmod(os.path.join(folder, name), 0o755)


def missing(needs):
    for need in needs:
        if need == 'numpy' and not python_with('numpy'):
            return 'numpy is not installed'
        if need == 'gdal' and not python_with('numpy, osgeo.gdal'):
            return "GDAL's Python bindings (python3-gdal) are not installed"
        if need not in ('numpy', 'gdal') and shutil.which(need) is None:
            return '%s is not installed' % need
    return None


def check(document, exe, launcher):
    with open(document, encoding='utf-8') as f:
        text = f.read()
    if document.endswith(('.1', '.1.in')):
        examples = man_examples(text)
    elif document.endswith('.txt'):
        examples = windows_examples(text)
    else:
        examples = markdown_examples(text)
    if not examples:
        print('%s: no examples marked' % document)
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix='varnimoc-docs-') as scratch:
        work = os.path.join(scratch, 'work')
        os.makedirs(os.path.join(work, 'tests', 'data'))
        shutil.copyfile(SAMPLE, os.path.join(work, 'tests', 'data', 'sample.grid'))
        shutil.copyfile(SAMPLE, os.path.join(work, 'dem.grid'))
        shims(os.path.join(scratch, 'bin'), exe, launcher)
        env = dict(os.environ, PATH=os.path.join(scratch, 'bin') + os.pathsep + os.environ['PATH'],
                   LC_ALL='C')
        if document.endswith('.txt'):  # cmd.exe finds varnimoc.exe, natively or under Wine
            exe_folder = os.path.dirname(os.path.abspath(exe))
            env['PATH'] = exe_folder + os.pathsep + env['PATH']
            env['WINEPATH'] = windows_path(exe_folder)
        for kind, arg, needs, body, line in examples:
            if kind == 'file':
                with open(os.path.join(work, arg), 'w', encoding='utf-8') as f:
                    f.write(body + '\n')
                if document.endswith('.txt') and body != readme_file(arg):
                    failures += 1
                    print('%s:%d: %s is not the same as README.md\'s' % (document, line, arg))
                continue
            reason = missing(needs)
            if reason:
                print('%s:%d: skipped: %s' % (document, line, reason))
                continue
            for cmd, expected in transcript(body):
                if kind == 'exe' and cmd.split(' ')[0] != 'varnimoc':
                    # Words, not one argument, so that Wine quotes none of them.
                    argv = shlex.split(launcher) + ['cmd', '/c'] + cmd.split(' ')
                elif kind == 'exe':
                    argv = shlex.split(launcher) + [os.path.abspath(exe)] + shlex.split(cmd)[1:]
                else:
                    argv = ['sh', '-c', cmd]
                got = subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
                got = got.decode('utf-8', 'replace')
                if kind == 'exe':
                    got = got.replace('\r\n', '\n')  # a Windows program's text-mode line ends
                    got = got.replace(windows_path(work), arg)
                if got.rstrip('\n') != expected.rstrip('\n'):
                    failures += 1
                    print('%s:%d: $ %s\n--- the document shows\n%s\n--- the command printed\n%s'
                          % (document, line, cmd, expected, got))
    print('%s: %s' % (document, 'examples differ' if failures else 'every example holds'))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--exe', required=True)
    parser.add_argument('--launcher', default='')
    parser.add_argument('documents', nargs='+')
    opts = parser.parse_args()
    return max(check(d, opts.exe, opts.launcher) for d in opts.documents)


if __name__ == '__main__':
    sys.exit(main())
