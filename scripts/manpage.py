#!/usr/bin/env python3
"""Writes the manual page of a companion from its --help text, so that the
page and the help cannot differ: NAME from the first clause of the text's
first paragraph, SYNOPSIS from the usage lines, DESCRIPTION from the rest
(a paragraph a paragraph, lines indented two blanks or more kept as they
stand). The same text gives the same bytes: no date goes in.

    manpage.py NAME VERSION HELP.txt OUT.1
"""

import re
import sys


def roff(text):
    """Text as roff shows it: backslashes, hyphens and leading dots escaped."""
    text = text.replace('\\', '\\e').replace('-', '\\-')
    return '\\&' + text if text.startswith(('.', "'")) else text


def page(name, version, help_text):
    paragraphs = [p.split('\n') for p in re.split(r'\n\s*\n', help_text.strip('\n'))]
    usage = paragraphs.pop(0)
    if not usage[0].startswith('usage: '):
        raise SystemExit('manpage.py: the help of %s does not start with its usage' % name)
    synopsis = [line.strip().replace('usage: ', '', 1) for line in usage]
    first = ' '.join(paragraphs[0])
    summary = re.split(r'[:;,(]| \(|\. ', first, maxsplit=1)[0].strip().rstrip('.')
    summary = summary[0].lower() + summary[1:]
    out = ['.TH %s 1 "" "varnimoc %s" "User Commands"' % (name.upper(), version),
           '.SH NAME', '%s \\- %s' % (name, roff(summary)),
           '.SH SYNOPSIS', '.nf'] + [roff(s) for s in synopsis] + ['.fi', '.SH DESCRIPTION']
    for lines in paragraphs:
        out.append('.PP')
        block = False
        for line in lines:
            literal = line.startswith('  ')
            if literal != block:
                out.append('.nf' if literal else '.fi')
                block = literal
            out.append(roff(line.rstrip()) if literal else roff(line.strip()))
        if block:
            out.append('.fi')
    out += ['.SH SEE ALSO', '\\fBvarnimoc\\fR(1)']
    return '\n'.join(out) + '\n'


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    name, version, help_path, out = sys.argv[1:]
    with open(help_path, encoding='utf-8') as f:
        text = page(name, version, f.read())
    with open(out, 'w', encoding='utf-8', newline='\n') as f:
        f.write(text)


if __name__ == '__main__':
    main()
