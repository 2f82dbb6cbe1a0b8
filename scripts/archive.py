#!/usr/bin/env python3
"""Packs a folder into a .tar.gz or a .zip whose bytes depend on nothing but
the files' names, contents and executable bits: members sorted by name under
one top folder, owned by 0:0, modes 0755 (folders and executables) or 0644,
every time stamp SOURCE_DATE_EPOCH (the gzip header's MTIME too; it holds no
file name).

    archive.py OUT.tar.gz|OUT.zip TOP FOLDER
"""

import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def members(folder):
    """(archive path below the top folder, file path or None for a folder), sorted."""
    found = []
    for here, dirs, files in os.walk(folder):
        rel = os.path.relpath(here, folder)
        for name in dirs:
            found.append((os.path.normpath(os.path.join(rel, name)), None))
        for name in files:
            found.append((os.path.normpath(os.path.join(rel, name)), os.path.join(here, name)))
    return sorted(found)


def mode_of(path):
    if path is None or os.stat(path).st_mode & 0o111:
        return 0o755
    return 0o644


def write_tar_gz(out, top, items, epoch):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode='w', format=tarfile.USTAR_FORMAT) as tar:
        for name, path in [('', None)] + items:
            info = tarfile.TarInfo(top + ('/' + name if name else ''))
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = 'root'
            info.mode = mode_of(path)
            if path is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, 'rb') as f:
                    tar.addfile(info, f)
    with open(out, 'wb') as f:
        with gzip.GzipFile(filename='', mode='wb', fileobj=f, compresslevel=9, mtime=epoch) as gz:
            gz.write(raw.getvalue())


def write_zip(out, top, items, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip's time starts in 1980
    with zipfile.ZipFile(out, 'w') as z:
        for name, path in [('', None)] + items:
            info = zipfile.ZipInfo(top + '/' + name + ('/' if path is None and name else ''),
                                   date_time=stamp)
            info.create_system = 3  # the modes below are Unix modes
            if path is None:
                if not name:
                    info.filename = top + '/'
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                z.writestr(info, b'')
            else:
                info.external_attr = (stat.S_IFREG | mode_of(path)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, 'rb') as f:
                    z.writestr(info, f.read(), compresslevel=9)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    out, top, folder = sys.argv[1:]
    if 'SOURCE_DATE_EPOCH' not in os.environ:
        sys.exit('archive.py: SOURCE_DATE_EPOCH is not set')
    epoch = int(os.environ['SOURCE_DATE_EPOCH'])
    items = members(folder)
    if out.endswith('.tar.gz'):
        write_tar_gz(out, top, items, epoch)
    elif out.endswith('.zip'):
        write_zip(out, top, items, epoch)
    else:
        sys.exit('archive.py: %s is neither .tar.gz nor .zip' % out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
