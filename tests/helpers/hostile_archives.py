"""Archives built to write outside their folder or to exhaust a disk, for the extraction tests.

Each returns the archive's bytes; nothing is written while building them.
"""

import gzip
import io
import tarfile
import zlib

# Sixteen folders of 247-character names: the path os.path.realpath resolves through the links
# to them grows past 4,096 characters, where it stops resolving links (CPython before 3.12.11).
CHAIN_STEPS = "abcdefghijklmnop"
CHAIN_FOLDER = "d" * 247
CHAIN_LINK = "/".join(CHAIN_STEPS) + "/" + "l" * 254


def member(name, kind=tarfile.REGTYPE, linkname="", data=b"", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode, info.size = kind, linkname, mode, len(data)
    return info, io.BytesIO(data) if data else None


def tar_of(members, mode="w:gz", format=tarfile.GNU_FORMAT):
    """A tar archive of (TarInfo, data or None) pairs, in order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode, format=format) as tar:
        for info, data in members:
            tar.addfile(info, data)
    return buffer.getvalue()


def symlink_chain(target_folder, top="plugin"):
    """The 16-nested symlink chain, then a link `top`/escape through it to `target_folder` (an
    absolute folder, reached by climbing from the extraction folder) and a file `top`/escape/pwned.
    The kernel resolves every step; a realpath-based check sees the escape land inside.
    """
    members = [member(top, tarfile.DIRTYPE, mode=0o755)]
    path = top
    for step in CHAIN_STEPS:
        members.append(member(f"{path}/{CHAIN_FOLDER}", tarfile.DIRTYPE, mode=0o755))
        members.append(member(f"{path}/{step}", tarfile.SYMTYPE, linkname=CHAIN_FOLDER))
        path = f"{path}/{CHAIN_FOLDER}"
    members.append(member(f"{top}/{CHAIN_LINK}", tarfile.SYMTYPE, linkname="../" * len(CHAIN_STEPS)))
    # The kernel climbs from `top` (the chain's end resolves there) to "/" for any destination less
    # than 18 folders deep; realpath, which gave up at the long name, climbs from the chain's end
    # and stays inside.
    climb = "../" * (len(CHAIN_STEPS) + 2)
    escape = CHAIN_LINK + "/" + climb + str(target_folder).lstrip("/")
    members.append(member(f"{top}/escape", tarfile.SYMTYPE, linkname=escape))
    members.append(member(f"{top}/escape/pwned", data=b"written outside\n"))
    return tar_of(members)


def bomb(unpacked_bytes, name="plugin/blob.bin", long_name=False):
    """A gzip tar of one member of zeros: a few kilobytes per megabyte unpacked. With `long_name`
    the zeros are the member's GNU long-name header, which tarfile reads whole into memory."""
    header = tarfile.TarInfo("././@LongLink" if long_name else name)
    header.size = unpacked_bytes
    if long_name:
        header.type = tarfile.GNUTYPE_LONGNAME
    head = header.tobuf(format=tarfile.GNU_FORMAT)
    tail_pad = (-unpacked_bytes) % tarfile.BLOCKSIZE
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)  # a gzip stream
    out = [compressor.compress(head)]
    chunk = bytes(1 << 20)
    left = unpacked_bytes
    while left > 0:
        piece = chunk if left >= len(chunk) else chunk[:left]
        out.append(compressor.compress(piece))
        left -= len(piece)
    out.append(compressor.compress(bytes(tail_pad)))
    if long_name:  # the member the name belongs to
        out.append(compressor.compress(tarfile.TarInfo("x").tobuf(format=tarfile.GNU_FORMAT)))
    out.append(compressor.compress(bytes(2 * tarfile.BLOCKSIZE)))
    out.append(compressor.flush())
    return b"".join(out)


def pax_member(name, kind=tarfile.REGTYPE, linkname=None, data=b""):
    """A member whose name (and link target) are pax records, as bytes may hold them: tarfile keeps
    a NUL there, where a header field would end at it."""
    info, data = member("placeholder", kind, data=data)
    info.pax_headers = {"path": name} if linkname is None else {"path": name, "linkpath": linkname}
    return info, data


def pax_tar_of(members):
    return tar_of(members, format=tarfile.PAX_FORMAT)


def small_files(count, top="plugin", files=None):
    """The uncompressed tar stream of a plug-in folder of `count` small JSON files, laid out as
    tarfile writes it (ustar headers, 512-byte blocks): nearly all of it is headers and padding.
    Headers are patched from one tarfile made, which is many times faster than tarfile per member.
    `files` ({name below top: bytes}) come first."""
    template = bytearray(tarfile.TarInfo("x").tobuf(format=tarfile.USTAR_FORMAT))

    def header(name, size, kind=tarfile.REGTYPE):
        block = bytearray(template)
        block[0:100] = name.encode().ljust(100, b"\0")
        block[124:136] = b"%011o\0" % size
        block[156:157] = kind
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block)
        return bytes(block)

    out = [header(top, 0, tarfile.DIRTYPE)]
    for name, data in (files or {}).items():
        out += [header(f"{top}/{name}", len(data)), data, bytes(-len(data) % 512)]
    for i in range(count):
        data = b'{"id": %d}' % i
        out += [header(f"{top}/data/{i % 100:02d}/{i}.json", len(data)), data, bytes(-len(data) % 512)]
    out.append(bytes(1024))
    return b"".join(out)


def header(name, kind=tarfile.REGTYPE, size=0, size_field=None, linkname=""):
    """One ustar header block, laid out by hand: `size_field` (12 bytes) stands in for the octal
    size, as a base-256 number of any size and sign would."""
    info = tarfile.TarInfo(name)
    info.type, info.size, info.linkname = kind, size, linkname
    block = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT)[:tarfile.BLOCKSIZE])
    if size_field is not None:
        block[124:136] = size_field
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def padded(data):
    return data + bytes(-len(data) % tarfile.BLOCKSIZE)


def extended(kind, data, name="././@PaxHeader", size=None):
    """An extended header (pax "x" or "g", GNU long name "L" or link "K") holding `data`."""
    return header(name, kind, len(data) if size is None else size) + padded(data)


def pax_record(keyword, value):
    """One well-formed pax record, its length counting itself."""
    body = b" %s=%s\n" % (keyword, value)
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return b"%d%s" % (length, body)


def raw_tar(*parts, top="plugin", end=True):
    """A gzip tar stream of a plug-in folder, then `parts` (bytes laid out as given), then the end
    (unless not `end`: the stream stops after the parts)."""
    tail = bytes(2 * tarfile.BLOCKSIZE) if end else b""
    return gzip.compress(header(top, tarfile.DIRTYPE) + b"".join(parts) + tail, mtime=0)


def base256(number):
    """A 12-byte size field in tarfile's base-256 form, of any size and sign."""
    lead, value = (0xFF, (1 << 88) + number) if number < 0 else (0x80, number)
    return bytes([lead]) + (value % (1 << 88)).to_bytes(11, "big")


def crafted_headers():
    """Extended headers that took the interpreter's tarfile quadratic or unbounded time (pax records
    of many digits, many records, huge lengths: CVE-2024-6232 before CPython 3.12.6; sparse maps,
    runs of headers on every version), or sizes past any range: each is a gzip tar of a plug-in
    folder and a file plugin/x, with the refusal it gets. A few hundred bytes each."""
    x = header("plugin/x") + padded(b"")

    def pax(records, kind=tarfile.XHDTYPE):
        return raw_tar(extended(kind, records), x)

    malformed = "Refusing archive member 'plugin/x': its pax header holds a malformed record at byte 0: "
    no_length = malformed + "no length of at most 20 digits and a space"
    sparse_10 = pax_record(b"GNU.sparse.major", b"1") + pax_record(b"GNU.sparse.minor", b"0")
    old_sparse = bytearray(header("plugin/s", tarfile.GNUTYPE_SPARSE))
    old_sparse[482] = 1  # an extension block follows: there is none
    old_sparse[148:156] = b" " * 8
    old_sparse[148:156] = b"%06o\0 " % sum(old_sparse)
    negative_sparse = bytearray(header("plugin/s", tarfile.GNUTYPE_SPARSE))
    negative_sparse[386:410] = b"%011o\0" % 512 + base256(-1024)  # a piece of data at 512, of -1024 bytes
    negative_sparse[483:495] = b"%011o\0" % 2048  # the real size
    negative_sparse[148:156] = b" " * 8
    negative_sparse[148:156] = b"%06o\0 " % sum(negative_sparse)
    return {
        "digits": (pax(b"1" * 200_000), no_length),
        "digits-and-a-space": (pax(b"1" * 200_000 + b" "), no_length),
        "global-digits": (pax(b"1" * 200_000, tarfile.XGLTYPE),
                          "Refusing archive member 'plugin/x': its global pax header holds a malformed record at "
                          "byte 0: no length of at most 20 digits and a space"),
        "many-records": (pax(b"3 " * 100_000 + b"="), malformed + "it is shorter than 5 bytes"),
        "huge-length": (pax(b"9" * 40 + b" path=x\n"), no_length),
        "length-past-64-bits": (pax(b"18446744073709551617 path=x\n"), malformed + "its length runs past the header"),
        "header-past-its-bound": (raw_tar(header("././@PaxHeader", tarfile.XHDTYPE, 2 << 20) + bytes(2 << 20), x),
                                  "Refusing archive member 'plugin/x': its pax header is longer than 1048576 bytes"),
        "size-field-past-64-bits": (raw_tar(header("././@PaxHeader", tarfile.XHDTYPE, size_field=base256(1 << 80)), x),
                                    "Refusing archive member '././@PaxHeader': its size field is out of range "
                                    "(1208925819614629174706176)"),
        "member-size-past-64-bits": (raw_tar(header("plugin/x", size_field=base256(1 << 70))),
                                     "Refusing archive member 'plugin/x': its size field is out of range "
                                     "(1180591620717411303424)"),
        "negative-size": (raw_tar(header("plugin/x", size_field=base256(-512))),
                          "Refusing archive member 'plugin/x': its size field is out of range (-512)"),
        "pax-size-past-64-bits": (pax(pax_record(b"size", b"9" * 30)),
                                  f"Refusing archive member 'plugin/x': its size field is out of range ({'9' * 30})"),
        "sparse-offset-of-many-digits": (pax(pax_record(b"GNU.sparse.size", b"1") +
                                             pax_record(b"GNU.sparse.offset", b"1" * 100_000)),
                                         "Refusing archive member 'plugin/x': its sparse map is malformed"),
        "sparse-map-of-a-long-number": (pax(pax_record(b"GNU.sparse.map", b"1" * 5000 + b",1")),
                                        "Refusing archive member 'plugin/x': its sparse map is malformed"),
        "sparse-map-without-an-end": (raw_tar(extended(tarfile.XHDTYPE, sparse_10),
                                              header("plugin/x", size=2 << 20) + b"1\n" + b"1" * ((2 << 20) - 2)),
                                      "Refusing archive member 'plugin/x': its sparse map is malformed"),
        "long-name-of-10-MB": (raw_tar(extended(tarfile.GNUTYPE_LONGNAME, b"a/" * 5_000_000, "././@LongLink"), x),
                               "Refusing archive member 'plugin/x': its name is longer than 4095 bytes"),
        "run-of-pax-headers": (raw_tar(*[extended(tarfile.XHDTYPE, pax_record(b"comment", b"c"))] * 2000, x),
                               "Refusing archive member '././@PaxHeader': it comes after 8 other extended headers in "
                               "a row"),
        "run-of-long-names": (raw_tar(*[extended(tarfile.GNUTYPE_LONGNAME, b"plugin/y\0", "././@LongLink")] * 2000, x),
                              "Refusing archive member '././@LongLink': it comes after 8 other extended headers in "
                              "a row"),
        "old-sparse-without-its-blocks": (raw_tar(bytes(old_sparse), end=False),
                                          "Refusing archive member 'plugin/s': it ends inside its sparse map"),
        "old-sparse-of-a-negative-size": (raw_tar(bytes(negative_sparse)),
                                          "Refusing archive member 'plugin/s': its sparse map is malformed"),
    }
