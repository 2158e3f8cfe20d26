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


def tar_of(members, mode="w:gz"):
    """A tar archive of (TarInfo, data or None) pairs, in order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode, format=tarfile.GNU_FORMAT) as tar:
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
