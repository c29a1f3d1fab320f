"""Talking to the agent's local web server from tests: plain requests with the
headers in the order they arrived, raw sockets for what a client library
would not send, and small image files made from bytes."""

import http.client
import socket
import struct
import time
import zlib
from dataclasses import dataclass

WEB_PORT = 18523  # DEFAULT_CONFIG's http_port
LOGO = "/device-assets/header-logo"


@dataclass
class Answer:
    status: int
    headers: list  # [(name, value)] in order
    body: bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k for k, _ in self.headers]


def request(method, path, body=None, headers=None, port=WEB_PORT, timeout=15) -> Answer:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return Answer(res.status, list(res.getheaders()), res.read())
    finally:
        conn.close()


def wait_listening(port=WEB_PORT, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on 127.0.0.1:{port}")


def raw_exchange(data: bytes, port=WEB_PORT, timeout=10, then=None) -> bytes:
    """Sends `data`, optionally calls then(sock), and reads until the server
    closes or the timeout passes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        if then:
            then(s)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def status_of(raw: bytes) -> int:
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else 0


# ---- images ----

def png(width=16, height=16, size=None, color=(37, 99, 235)) -> bytes:
    """A valid RGB PNG; `size` pads it with an ancillary chunk to that many bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    if width * height <= 4096 * 4096:
        row = b"\x00" + bytes(color) * width
        idat = zlib.compress(row * height, 9)
    else:
        idat = zlib.compress(b"", 9)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat)
    end = chunk(b"IEND", b"")
    if size is not None:
        pad = size - len(out) - len(end) - 12
        assert pad >= 0, "size too small"
        out += chunk(b"zzZz", b"\x00" * pad)
    return out + end


def png_head(width, height) -> bytes:
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", width, height) + b"\x08\x06\x00\x00\x00"


def _webp(form: bytes, payload: bytes) -> bytes:
    body = b"WEBP" + b"VP8" + form + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_vp8(w, h) -> bytes:
    return _webp(b" ", b"\x00\x00\x00\x9d\x01\x2a" + struct.pack("<HH", w, h) + b"\x00" * 10)


def webp_vp8l(w, h) -> bytes:
    v = (w - 1) | ((h - 1) << 14)
    return _webp(b"L", b"\x2f" + struct.pack("<I", v) + b"\x00" * 10)


def webp_vp8x(w, h) -> bytes:
    return _webp(b"X", b"\x00" * 4 + (w - 1).to_bytes(3, "little") + (h - 1).to_bytes(3, "little") + b"\x00" * 4)


def jpeg(w, h) -> bytes:
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, h, w, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00"
    return b"\xff\xd8" + app0 + sof + b"\xff\xd9"
