"""Writes a zip archive described by JSON on standard input, entry by entry,
with exactly the bytes a test needs (names with NUL bytes or in code page
437, zstd entries, link entries, an encryption flag), which zipfile cannot all
write.

  python3 zipgen.py OUT.zip < [{"name": "a.txt", ...}, ...]

Entry keys: "name" (text) or "name_hex" (raw bytes); "data" (text, default
empty); "method": "stored" | "deflate" | "bzip2" | "zstd"; "utf8": sets the
UTF-8 name flag; "encrypted": sets the encryption flag; "symlink": marks a
Unix link whose target is "data"."""

import bz2
import json
import struct
import subprocess
import sys
import zlib

METHODS = {"stored": 0, "deflate": 8, "bzip2": 12, "zstd": 93}


def compress(method: str, data: bytes) -> bytes:
    if method == "stored":
        return data
    if method == "deflate":
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == "bzip2":
        return bz2.compress(data)
    if method == "zstd":
        return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout
    raise ValueError(method)


def main():
    entries = json.load(sys.stdin)
    out, central = bytearray(), bytearray()
    for e in entries:
        name = bytes.fromhex(e["name_hex"]) if "name_hex" in e else e["name"].encode()
        data = e.get("data", "").encode()
        method = e.get("method", "stored")
        packed = compress(method, data)
        flags = (0x800 if e.get("utf8") else 0) | (0x1 if e.get("encrypted") else 0)
        crc = zlib.crc32(data)
        mode = (0o120777 if e.get("symlink") else (0o40755 if name.endswith(b"/") else 0o100644)) << 16
        offset = len(out)
        common = struct.pack("<HHHHHIII", 20, flags, METHODS[method], 0, 0x21, crc, len(packed), len(data))
        out += struct.pack("<I", 0x04034B50) + common + struct.pack("<HH", len(name), 0) + name + packed
        central += (struct.pack("<IH", 0x02014B50, (3 << 8) | 20) + common +
                    struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, mode, offset) + name)
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


main()
