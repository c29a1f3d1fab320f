"""A fake agent update service for the self-update script's tests: the check
endpoint and downloads over HTTPS, and a plain-HTTP twin that a download must
never reach. Both listen on free loopback ports, so the tests can run beside
anything else on the machine."""

import asyncio
import json
import threading
from dataclasses import dataclass
from typing import Optional, Union

from aiohttp import web

CHECK_PATH = "/api/agents/upgrade-agent/check"
TLS = web.AppKey("tls", bool)


@dataclass
class Seen:
    path: str
    query_string: str  # exactly as sent


class UpdateService:
    def __init__(self, ssl_context, host: str = "127.0.0.1"):
        self.host = host
        self._ssl = ssl_context
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._lock = threading.Lock()
        self._runners = []
        self.https_port = self.http_port = 0
        self.reset()

    # -- lifecycle -------------------------------------------------------
    def start(self):
        self._thread.start()
        self.https_port = self._call(self._serve(self._ssl))
        self.http_port = self._call(self._serve(None))

    def stop(self):
        for r in self._runners:
            self._call(r.cleanup())
        self._loop.call_soon_threadsafe(self._loop.stop)

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    async def _serve(self, ssl_context) -> int:
        app = web.Application()
        app[TLS] = ssl_context is not None
        app.router.add_route("GET", "/{tail:.*}", self._handle)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, self.host, 0, ssl_context=ssl_context)
        await site.start()
        self._runners.append(runner)
        return site._server.sockets[0].getsockname()[1]

    # -- scripting -------------------------------------------------------
    def reset(self):
        with self._lock:
            self.check_status = 200
            self.check_body: Union[str, dict] = {"hasLatest": True}
            self.check_chunked = False  # the reply without a Content-Length, in chunks
            self.files: dict = {}  # path -> bytes, served on both ports
            self.redirects: dict = {}  # path -> Location
            self.https_seen: list[Seen] = []
            self.http_seen: list[Seen] = []

    def https_url(self, path: str) -> str:
        return f"https://{self.host}:{self.https_port}{path}"

    def http_url(self, path: str) -> str:
        return f"http://{self.host}:{self.http_port}{path}"

    @property
    def origin(self) -> str:
        return self.https_url("")

    def checks(self) -> list[Seen]:
        return [s for s in self.https_seen if s.path == CHECK_PATH]

    def downloads(self) -> list[Seen]:
        return [s for s in self.https_seen if s.path != CHECK_PATH]

    # -- serving ---------------------------------------------------------
    async def _handle(self, request: web.Request):
        seen = Seen(request.path, request.raw_path.partition("?")[2])
        check = request.path == CHECK_PATH and request.app[TLS]
        with self._lock:
            (self.https_seen if request.app[TLS] else self.http_seen).append(seen)
            status, body, chunked = self.check_status, self.check_body, self.check_chunked
            location: Optional[str] = self.redirects.get(request.path)
            data: Optional[bytes] = self.files.get(request.path)
        if check:
            text = body if isinstance(body, str) else json.dumps(body, separators=(",", ":"))
            if chunked:
                return await self._chunked(request, status, text.encode())
            return web.Response(status=status, text=text, content_type="application/json")
        if location:
            raise web.HTTPFound(location)
        if data is None:
            return web.Response(status=404, text="not found")
        return web.Response(body=data, content_type="application/octet-stream")

    @staticmethod
    async def _chunked(request: web.Request, status: int, data: bytes):
        response = web.StreamResponse(status=status, headers={"Content-Type": "application/json"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        try:
            for at in range(0, len(data), 16384):
                await response.write(data[at:at + 16384])
            await response.write_eof()
        except ConnectionError:
            pass  # the client stopped reading, as it should past its limit
        return response
