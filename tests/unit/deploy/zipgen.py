"""Writes a zip archive described by JSON on standard input, entry by entry,
with exactly the bytes a test needs (names with NUL bytes or in code page
437, zstd entries, link entries, an encryption flag), which zipfile cannot all
write.

  python3 zipgen.py OUT.zip < [{"name": "a.txt", ...}, ...]
  python3 zipgen.py OUT.zip < {"entries": [...], "zip64_end": true, ...}

Entry keys: "name" (text) or "name_hex" (raw bytes); "data" (text, default
empty); "method": "stored" | "deflate" | "bzip2" | "zstd"; "utf8": sets the
UTF-8 name flag; "encrypted": sets the encryption flag; "symlink": marks a
Unix link whose target is "data"; "comment": the entry's comment;
"zip64_offset": the directory gives the local header's offset in a zip64
extra field.

Archive keys (the object form): "zip64_end": writes the zip64 end record and
its locator, the plain end record saturated; "end_count": the entry count the
end records give (default: the number of entries); "end_records": the end
records' directory size covers only this many records (default: all);
"central_order": the order of the entries' records in the directory, as
indexes into "entries" (default: the order of their data)."""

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
    archive = json.load(sys.stdin)
    if isinstance(archive, list):
        archive = {"entries": archive}
    entries = archive["entries"]
    out, records = bytearray(), []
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
        comment = e.get("comment", "").encode()
        extra, listed_offset = b"", offset
        if e.get("zip64_offset"):
            extra, listed_offset = struct.pack("<HHQ", 1, 8, offset), 0xFFFFFFFF
        records.append(struct.pack("<IH", 0x02014B50, (3 << 8) | 20) + common +
                       struct.pack("<HHHHHII", len(name), len(extra), len(comment), 0, 0, mode, listed_offset) +
                       name + extra + comment)
    central, record_ends = bytearray(), []
    for i in archive.get("central_order", range(len(records))):
        central += records[i]
        record_ends.append(len(central))
    cd_offset = len(out)
    out += central
    count = archive.get("end_count", len(entries))
    cd_size = record_ends[archive["end_records"] - 1] if "end_records" in archive else len(central)
    if archive.get("zip64_end"):
        end64_offset = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64_offset, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


main()
