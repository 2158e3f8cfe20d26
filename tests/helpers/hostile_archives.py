"""Archives built to write outside their folder or to exhaust a disk, for the extraction tests.

Each returns the archive's bytes; nothing is written while building them.
"""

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
