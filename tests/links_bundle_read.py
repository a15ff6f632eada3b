"""Reads a bundle as Python's zipfile sees it, one line per entry:
name|utf-8 flag|date and time|size|bytes. The bytes are "ok" when they are
the stand-in authority's generated body of that size (each 16-byte block
its own offset in 15 hexadecimal digits and a line feed), else "bad";
entries above 64 MiB are only read through, which checks their CRC-32, and
show "read".
"""
import sys
import zipfile


def expected(at, n):
    """Bytes [at, at + n) of a generated body."""
    first = at - at % 16
    text = "".join("%015x\n" % b for b in range(first, at + n + 16, 16)).encode()
    return text[at - first:at - first + n]


def same_as_generated(f, size):
    at = 0
    while True:
        chunk = f.read(1 << 20)
        if not chunk:
            return at == size
        if chunk != expected(at, len(chunk)):
            return False
        at += len(chunk)


with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        with z.open(i) as f:
            if i.file_size > 64 << 20:
                while f.read(1 << 24):
                    pass
                bytes_seen = "read"
            else:
                bytes_seen = "ok" if same_as_generated(f, i.file_size) else "bad"
        print(i.filename, i.flag_bits & 0x800, "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time,
              i.file_size, bytes_seen, sep="|")
