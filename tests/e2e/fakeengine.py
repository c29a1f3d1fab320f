"""A small Docker Engine of the test rig's own, on a Unix socket (the agent
finds it through DOCKER_HOST): it passes every request on to the real engine
at /var/run/docker.sock, with these changes a test can ask for:

- every container created through it gets the label zembrik-test=1;
- `fake_start`: a container start is answered 204 without asking the real
  engine (this machine's engine cannot start a privileged container);
- `refuse_create`: a container create is answered 500;
- `refuse_remove`: a container removal is answered 500;
- `lose_remove_reply`: a container removal is done by the real engine, but
  the connection is closed before its reply;
- `finish_remove_at_create`: a container removal is not answered (the
  connection is closed) and is done by the real engine only when the next
  container create arrives, just before it: an engine still busy removing
  while the agent looks, done by the time it creates;
- `fake_pull`: an image pull is answered with one progress record (for
  benchmarks that have no registry).

It records each request as (method, path, body), the body as the agent sent
it."""

import asyncio
import json
import os
import re
import threading

REAL_ENGINE = "/var/run/docker.sock"
START_RE = re.compile(r"^(/v[\d.]+)?/containers/[^/]+/start$")
CREATE_RE = re.compile(r"^(/v[\d.]+)?/containers/create$")
PULL_RE = re.compile(r"^(/v[\d.]+)?/images/create$")
CONTAINER_RE = re.compile(r"^(/v[\d.]+)?/containers/[^/]+$")


class FakeEngine:
    def __init__(self, socket_path: str):
        self.socket_path = socket_path
        self.fake_start = False
        self.refuse_create = False
        self.refuse_remove = False
        self.lose_remove_reply = False
        self.finish_remove_at_create = False
        self._removals_due = []
        self.fake_pull = False
        self.requests = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._server = None

    @property
    def docker_host(self) -> str:
        return f"unix://{self.socket_path}"

    def start(self):
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)

    async def _start(self):
        self._server = await asyncio.start_unix_server(self._serve, path=self.socket_path)

    def stop(self):
        async def close():
            self._server.close()
            await self._server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)

    def created_bodies(self) -> list:
        return [json.loads(b) for m, p, b in self.requests if m == "POST" and CREATE_RE.match(p.split("?")[0])]

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = [l for l in lines[1:] if l]
            length = 0
            for h in headers:
                name, _, value = h.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            body = await reader.readexactly(length) if length else b""
            path = target.split("?")[0]
            # The bytes as the agent sent them.
            self.requests.append((method, target, body))
            await self._before(method, path)
            if method == "DELETE" and self.finish_remove_at_create and CONTAINER_RE.match(path):
                self._removals_due.append((target, headers))
                return
            if method == "POST" and CREATE_RE.match(path):
                while self._removals_due:
                    due_target, due_headers = self._removals_due.pop(0)
                    await self._forward("DELETE", due_target, due_headers, b"", None)
                if self.refuse_create:
                    await self._reply(writer, 500, b'{"message":"create refused by the test engine"}')
                    return
                doc = json.loads(body)
                doc.setdefault("Labels", {})["zembrik-test"] = "1"
                body = json.dumps(doc).encode()
            if method == "DELETE" and self.refuse_remove and CONTAINER_RE.match(path):
                await self._reply(writer, 500, b'{"message":"removal refused by the test engine"}')
                return
            if method == "DELETE" and self.lose_remove_reply and CONTAINER_RE.match(path):
                await self._forward(method, target, headers, body, None)
                return
            if method == "POST" and self.fake_pull and PULL_RE.match(path):
                await self._reply(writer, 200, b'{"status":"Pulled"}\n')
                return
            if method == "POST" and self.fake_start and START_RE.match(path):
                await self._reply(writer, 204, b"")
                return
            await self._forward(method, target, headers, body, writer)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def _reply(writer, status: int, body: bytes):
        reason = {200: "OK", 204: "No Content", 500: "Internal Server Error"}[status]
        head = f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
        head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n" if status != 204 else "Connection: close\r\n\r\n"
        writer.write(head.encode() + body)
        await writer.drain()

    async def _before(self, method: str, path: str):
        """Called with each request once it has been read, before it is
        answered or passed on."""

    async def _forward(self, method, target, headers, body, writer):
        """Passes the request on to the real engine and its reply back to
        `writer` (None: the reply is read and dropped)."""
        up_reader, up_writer = await asyncio.open_unix_connection(REAL_ENGINE)
        kept = [h for h in headers if h.split(":")[0].strip().lower() not in ("content-length", "connection")]
        head = f"{method} {target} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in kept)
        if body or method in ("POST", "PUT"):
            head += f"Content-Length: {len(body)}\r\n"
        head += "Connection: close\r\n\r\n"
        up_writer.write(head.encode("latin-1") + body)
        await up_writer.drain()
        try:
            while True:
                chunk = await up_reader.read(65536)
                if not chunk:
                    break
                if writer is not None:
                    writer.write(chunk)
                    await writer.drain()
        finally:
            up_writer.close()
