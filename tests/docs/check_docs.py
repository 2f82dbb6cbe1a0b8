#!/usr/bin/env python3
"""Runs the transcripts of a document and compares what they print with what
the document shows, so that no example in the docs can drift from the tool
and its companions.

A document marks each transcript with a comment on the line before it:

  Markdown:  <!-- run [needs=A,B] -->   the next fenced block is a transcript
  man page:  .\\" run [needs=A,B]      the next .nf ... .fi block is a transcript

A plain-text README for Windows needs no marker: a line "    C:\\...> COMMAND"
and the indented lines below it are a transcript, of the executable itself
when COMMAND starts with varnimoc followed by a blank, else of cmd.exe with
varnimoc and the companions on its PATH and the scratch folder shown as the
prompt's folder.

A Markdown document's console blocks are all transcripts, and a document may
have none. A transcript holds commands, each on a line of its own after "$ ", and below
each the output it prints (standard output and standard error, as a console
shows them). Every transcript of a document runs in order in one scratch
folder, which holds the sample grid at tests/data/sample.grid and a copy of
it as dem.grid, with `varnimoc` (the built executable, behind the launcher)
and the source tree's companions/ on its PATH, as an install leaves them. A
transcript that needs numpy, gdal (GDAL's Python bindings), slurm (a Slurm
cluster that answers sinfo) or a program such as gdalinfo is skipped, with
the reason, where that is missing.

Three more checks keep a fact in one place. No document quotes a
companion's body: it shows how to call one, and the program is the one place
of its code. The manual page's EXIT STATUS names the statuses and the last
lines of README.md's table of exit statuses, and no other. Every link of a
Markdown document to a file of the sources, or to one of its headings, leads
somewhere, so that a fact can be stated once and linked.

    check_docs.py --exe build/tool/varnimoc [--launcher "qemu-..."] [--companions DIR] README.md

On Windows, --companions names the build's copies of the cmd and PowerShell
scans, with the Windows line ends that the zip gives them.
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
COMPANIONS = os.path.join(ROOT, 'companions')


def needs_of(arg):
    return [n for n in (arg or '').strip().replace('needs=', '').split(',') if n]


def markdown_examples(text):
    """(needs, body, line) for every transcript of a Markdown text."""
    lines = text.split('\n')
    examples = []
    for i, line in enumerate(lines):
        m = re.fullmatch(r'<!-- (\w+)(?::? ?(.*?))? -->', line.strip())
        if not m:
            continue
        if m.group(1) != 'run':
            raise SystemExit('line %d: unknown marker %r' % (i + 1, m.group(1)))
        fence = lines[i + 1] if i + 1 < len(lines) else ''
        if not fence.startswith('```'):
            raise SystemExit('line %d: a marker must stand right before a fenced block' % (i + 1))
        end = next(j for j in range(i + 2, len(lines)) if lines[j] == '```')
        examples.append((needs_of(m.group(2)), '\n'.join(lines[i + 2:end]), i + 1))
    return examples


def roff_text(line):
    """The text that a line of a .nf block shows."""
    return (line.replace('\\e', '\\').replace('\\-', '-').replace("\\(aq", "'")
            .replace('\\(dq', '"').replace('\\&', ''))


def man_examples(text):
    lines = text.split('\n')
    examples = []
    for i, line in enumerate(lines):
        m = re.fullmatch(r'\.\\" (\w+)(?: (.*))?', line.strip())
        if not m:
            continue
        if m.group(1) != 'run':
            raise SystemExit('line %d: unknown marker %r' % (i + 1, m.group(1)))
        start = next(j for j in range(i + 1, len(lines)) if lines[j] == '.nf')
        end = next(j for j in range(start + 1, len(lines)) if lines[j] == '.fi')
        body = '\n'.join(roff_text(x) for x in lines[start + 1:end])
        examples.append((needs_of(m.group(2)), body, i + 1))
    return examples


def windows_examples(text):
    """A plain-text document for Windows: a transcript is a command after a
    prompt such as "    C:\\grids> ", indented four blanks, and the indented
    lines below it, up to the next prompt."""
    lines = text.split('\n')
    examples = []
    i = 0
    while i < len(lines):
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
        examples.append((m.group(1), '$ %s\n%s' % (m.group(2), '\n'.join(out)), i + 1))
        i = j
    return examples


def quoted_companions(text):
    """The companions of which `text` (a document less its transcripts)
    quotes a line: a body belongs in the program, a document shows how to
    call it. Lines shorter than 40 characters, such as a usage line, may be
    quoted."""
    quoted = []
    for name in sorted(n for n in os.listdir(COMPANIONS) if n.startswith('varnimoc-')):
        with open(os.path.join(COMPANIONS, name), encoding='utf-8') as f:
            code = {line.strip() for line in f if len(line.strip()) >= 40}
        shown = {line.strip() for line in text.split('\n')}
        if code & shown:
            quoted.append('%s (%r)' % (name, sorted(code & shown)[0]))
    return quoted


def readme_statuses():
    """{status: the fixed parts of its last line} from README.md's table of
    exit statuses (its rows of a status and a last line in backquotes)."""
    with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
        rows = re.findall(r'^\| (\d+|row) \| .* \| (.*) \|$', f.read(), re.M)
    return {status: [p for p in re.split(r'<\w+>', last.strip('`').strip()) if p.strip()]
            if last.startswith('`') else [] for status, last in rows}


def man_statuses(text):
    """{status: text} of the entries of the manual page's EXIT STATUS."""
    section = re.search(r'^\.SH "EXIT STATUS"\n(.*?)^\.SH ', text, re.M | re.S).group(1)
    entries = {}
    for entry in section.split('.TP\n')[1:]:
        first, _, rest = entry.partition('\n')
        status = re.sub(r'^\.[BI] ', '', first)
        words = re.sub(r'\\f[BIRP]|^\.\w+ ?|"', '', rest, flags=re.M)
        entries[status] = re.sub(r'\s+', ' ', roff_text(words))
    return entries


def status_differences(text):
    """Where the manual page's exit statuses differ from README.md's."""
    readme, man = readme_statuses(), man_statuses(text)
    if not readme:
        return ['README.md has no table of exit statuses']
    found = ['status %s: in README.md, not in the manual page' % s for s in readme if s not in man]
    found += ['status %s: in the manual page, not in README.md' % s for s in man if s not in readme]
    for status, parts in readme.items():
        for part in parts:
            if status in man and part.strip() not in man[status]:
                found.append('status %s: the manual page does not say %r' % (status, part.strip()))
    return found


def slug(heading):
    """The anchor that a Markdown heading gets: lowercase, punctuation
    dropped, blanks made hyphens."""
    return re.sub(r'[^\w\- ]', '', heading.strip().lower()).replace(' ', '-')


def broken_links(document, text):
    """The links of a Markdown document to a file of the sources, or to a
    heading of one, that lead nowhere."""
    broken = []
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'\w+:', target):
            continue  # a web address
        path, _, anchor = target.partition('#')
        path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(document)), path)) \
            if path else os.path.abspath(document)
        if not os.path.exists(path):
            broken.append(target)
        elif anchor and path.endswith('.md'):
            with open(path, encoding='utf-8') as f:
                # a fence opens a line; ``` inside a line of text is no fence
                text = re.sub(r'^ *```.*?^ *```', '', f.read(), flags=re.S | re.M)
                headings = re.findall(r'^#+ (.*)$', text, re.M)
            if anchor not in {slug(h) for h in headings}:
                broken.append(target)
    return broken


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
    """`varnimoc` and `python3` for the transcripts and the companions, in `folder`."""
    os.makedirs(folder)
    prefix = ' '.join(shlex.quote(x) for x in shlex.split(launcher or '') + [os.path.abspath(exe)])
    with open(os.path.join(folder, 'varnimoc'), 'w') as f:
        f.write('#!/bin/sh\nexec %s "$@"\n' % prefix)
    python = python_with('numpy, osgeo.gdal') or python_with('numpy') or sys.executable
    with open(os.path.join(folder, 'python3'), 'w') as f:
        f.write('#!/bin/sh\nexec %s "$@"\n' % shlex.quote(python))
    for name in ('varnimoc', 'python3'):
        os.chmod(os.path.join(folder, name), 0o755)


def slurm_answers():
    """Whether a Slurm controller answers this machine's sinfo."""
    if shutil.which('sinfo') is None:
        return False
    try:
        return subprocess.run(['sinfo', '-h'], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=20).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def missing(needs):
    for need in needs:
        if need == 'numpy' and not python_with('numpy'):
            return 'numpy is not installed'
        if need == 'gdal' and not python_with('numpy, osgeo.gdal'):
            return "GDAL's Python bindings (python3-gdal) are not installed"
        if need == 'slurm' and not slurm_answers():
            return 'no Slurm cluster answers here (sinfo)'
        if need not in ('numpy', 'gdal', 'slurm') and shutil.which(need) is None:
            return '%s is not installed' % need
    return None


def check(document, exe, launcher, companions):
    with open(document, encoding='utf-8') as f:
        text = f.read()
    windows = document.endswith('.txt')
    if document.endswith(('.1', '.1.in')):
        examples = [('', needs, body, line) for needs, body, line in man_examples(text)]
    elif windows:
        examples = [(folder, [], body, line) for folder, body, line in windows_examples(text)]
    else:
        examples = [('', needs, body, line) for needs, body, line in markdown_examples(text)]
    failures = 0
    if document.endswith('.md'):  # a console block is a transcript: unmarked, nothing checks it
        lines = text.split('\n')
        for i, line in enumerate(lines):
            if line.startswith('```console') and not (i and lines[i - 1].startswith('<!-- run')):
                failures += 1
                print('%s:%d: a console block without a run marker' % (document, i + 1))
    elif not examples:
        print('%s: no transcripts marked' % document)
        return 1
    prose = text  # what a transcript prints may be a line of a companion's template
    for _, _, body, _ in examples:
        prose = prose.replace(body, '')
    for name in quoted_companions(prose):
        failures += 1
        print('%s: quotes the body of %s: show how to call it instead' % (document, name))
    if document.endswith('.md'):
        for target in broken_links(document, text):
            failures += 1
            print('%s: the link %s leads nowhere' % (document, target))
    if document.endswith(('.1', '.1.in')):
        for difference in status_differences(text):
            failures += 1
            print('%s: EXIT STATUS: %s' % (document, difference))
    with tempfile.TemporaryDirectory(prefix='varnimoc-docs-') as scratch:
        work = os.path.join(scratch, 'work')
        os.makedirs(os.path.join(work, 'tests', 'data'))
        shutil.copyfile(SAMPLE, os.path.join(work, 'tests', 'data', 'sample.grid'))
        shutil.copyfile(SAMPLE, os.path.join(work, 'dem.grid'))
        shims(os.path.join(scratch, 'bin'), exe, launcher)
        env = dict(os.environ, LC_ALL='C',
                   PATH=os.pathsep.join([os.path.join(scratch, 'bin'), companions,
                                         os.environ['PATH']]))
        if windows:  # cmd.exe finds varnimoc.exe and the companions, natively or under Wine
            exe_folder = os.path.dirname(os.path.abspath(exe))
            env['PATH'] = os.pathsep.join([exe_folder, companions, env['PATH']])
            env['WINEPATH'] = ';'.join(windows_path(p) for p in (exe_folder, companions))
        for folder, needs, body, line in examples:
            reason = missing(needs)
            if reason:
                print('%s:%d: skipped: %s' % (document, line, reason))
                continue
            for cmd, expected in transcript(body):
                if windows and cmd.split(' ')[0] != 'varnimoc':
                    # Words, not one argument, so that Wine quotes none of them.
                    argv = shlex.split(launcher) + ['cmd', '/c'] + cmd.split(' ')
                elif windows:
                    argv = shlex.split(launcher) + [os.path.abspath(exe)] + shlex.split(cmd)[1:]
                else:
                    argv = ['sh', '-c', cmd]
                got = subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
                got = got.decode('utf-8', 'replace')
                if windows:
                    got = got.replace('\r\n', '\n')  # a Windows program's text-mode line ends
                    got = got.replace(windows_path(work), folder)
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
    parser.add_argument('--companions', default=COMPANIONS,
                        help='the folder of the companions to run (the sources\' by default)')
    parser.add_argument('documents', nargs='+')
    opts = parser.parse_args()
    companions = os.path.abspath(opts.companions)
    return max(check(d, opts.exe, opts.launcher, companions) for d in opts.documents)


if __name__ == '__main__':
    sys.exit(main())
