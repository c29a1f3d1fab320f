"""A fake Zembrik cloud for end-to-end tests: the REST API over HTTPS and the
broker's WebSocket endpoints, on one loopback port, driven from test code.

It runs its own asyncio loop in a background thread. Tests script replies per
path and read back every request exactly as it arrived."""

import asyncio
import base64
import json
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

from aiohttp import WSMsgType, web

from .relay import Relay

Body = Union[bytes, str, dict, list, None]


def _to_bytes(body: Body) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body, separators=(",", ":")).encode()


@dataclass
class Reply:
    status: int = 200
    body: Body = None
    # Seconds to wait before sending the status line.
    delay: float = 0.0
    # Seconds to stall after the first half of the body has been sent.
    body_delay: float = 0.0
    content_type: str = "application/json"


@dataclass
class RecordedRequest:
    method: str
    path: str
    query_string: str
    raw_headers: list  # [(name, value)] as sent, names in their original case
    body: bytes
    at: float

    def header(self, name: str) -> Optional[str]:
        for k, v in self.raw_headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


@dataclass
class BrokerConnection:
    kind: str  # "consumer" or "producer"
    path: str  # the path behind /ws/v2/<kind>/, percent-decoded
    query_string: str  # exactly as sent
    ws: web.WebSocketResponse
    received: list = field(default_factory=list)  # text frames from the agent
    received_at: list = field(default_factory=list)  # when each of them arrived
    pings: int = 0
    closed: bool = False
    at: float = 0.0
    # Flow control as the real broker does it: once "receiverQueueSize"
    # delivered messages wait unacknowledged, nothing more is delivered on this
    # connection until an acknowledgment frees a place.
    receiver_queue_size: int = 1000
    unacked: list = field(default_factory=list)  # messageIds delivered, not acknowledged
    withheld: list = field(default_factory=list)  # frames waiting for a free place


class Broker:
    """The broker's consumer and producer WebSocket endpoints."""

    def __init__(self, cloud: "FakeCloud"):
        self._cloud = cloud
        self.connections: list[BrokerConnection] = []
        self.withhold_pongs = False
        self.refuse_status: Optional[int] = None

    def reset(self):
        self.connections = []
        self.withhold_pongs = False
        self.refuse_status = None

    def consumers(self) -> list[BrokerConnection]:
        return [c for c in self.connections if c.kind == "consumer"]

    def live_consumer(self) -> Optional[BrokerConnection]:
        live = [c for c in self.consumers() if not c.closed]
        return live[-1] if live else None

    @staticmethod
    def envelope(command, message_id: str) -> str:
        inner = command if isinstance(command, (bytes, str)) else json.dumps(command)
        if isinstance(inner, str):
            inner = inner.encode()
        return json.dumps({"messageId": message_id, "payload": base64.b64encode(inner).decode()})

    def push_raw(self, text: str, conn: Optional[BrokerConnection] = None):
        conn = conn or self.live_consumer()
        assert conn is not None, "no live consumer connection"
        self._cloud.call(self._deliver(conn, text))

    @staticmethod
    def _message_id(text: str):
        try:
            doc = json.loads(text)
            return doc.get("messageId") if isinstance(doc, dict) else None
        except (ValueError, RecursionError):
            return None

    async def _deliver(self, conn: BrokerConnection, text: str):
        conn.withheld.append(text)
        await self._flush(conn)

    async def _flush(self, conn: BrokerConnection):
        while conn.withheld and len(conn.unacked) < conn.receiver_queue_size and not conn.closed:
            text = conn.withheld.pop(0)
            conn.unacked.append(self._message_id(text))
            await conn.ws.send_str(text)

    async def _take_ack(self, conn: BrokerConnection, text: str):
        try:
            doc = json.loads(text)
        except ValueError:
            return
        if isinstance(doc, dict) and doc.get("ack") is True and doc.get("messageId") in conn.unacked:
            conn.unacked.remove(doc["messageId"])
            await self._flush(conn)

    def push(self, command, message_id: str = "m1", conn: Optional[BrokerConnection] = None):
        self.push_raw(self.envelope(command, message_id), conn)

    def acks(self, conn: Optional[BrokerConnection] = None) -> list:
        conns = [conn] if conn else self.consumers()
        out = []
        for c in conns:
            for text in c.received:
                try:
                    out.append(json.loads(text))
                except ValueError:
                    out.append(text)
        return out

    def close_all(self):
        for c in self.connections:
            if not c.closed:
                self._cloud.call(c.ws.close())

    def drop_all(self):
        """Cuts every connection's TCP stream without a closing handshake."""

        async def drop(c):
            transport = c.ws._req.transport if c.ws._req else None
            if transport:
                transport.abort()

        for c in self.connections:
            if not c.closed:
                self._cloud.call(drop(c))

    async def handle(self, request: web.Request, kind: str):
        if self.refuse_status is not None:
            return web.Response(status=self.refuse_status)
        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 << 20)
        await ws.prepare(request)
        raw_query = request.raw_path.partition("?")[2]
        conn = BrokerConnection(kind, request.match_info["tail"], raw_query, ws, at=time.time())
        try:
            conn.receiver_queue_size = int(request.query.get("receiverQueueSize", conn.receiver_queue_size))
        except ValueError:
            pass
        self.connections.append(conn)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    conn.received.append(msg.data)
                    conn.received_at.append(time.time())
                    await self._take_ack(conn, msg.data)
                elif msg.type == WSMsgType.PING:
                    conn.pings += 1
                    if not self.withhold_pongs:
                        await ws.pong(msg.data)
                elif msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
        finally:
            conn.closed = True
        return ws


# ---------------------------------------------------------------------------
# Amazon ECR's GetAuthorizationToken, as the test build's ZEMBRIK_ECR_ENDPOINT
# (https://127.0.0.1:18443/ecr/{region}/) reaches it. Every request's
# Signature Version 4 is checked against the secret of its access key id,
# computed here independently of the agent's signer.

ECR_TARGET = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"


def sigv4_signature(secret: str, method: str, path: str, headers: list, signed: list, body: bytes,
                    amz_date: str, region: str, service: str) -> str:
    """The signature of a request without query, as AWS computes it."""
    import hashlib
    import hmac

    values: dict = {}
    for name, value in headers:
        key = name.lower()
        if key in signed:
            value = " ".join(value.split())
            values[key] = values[key] + "," + value if key in values else value
    canonical = "\n".join([method, path, "", *[f"{k}:{values.get(k, '')}" for k in signed], "", ";".join(signed),
                           hashlib.sha256(body).hexdigest()])
    scope = f"{amz_date[:8]}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])

    def mac(key: bytes, msg: str) -> bytes:
        return hmac.new(key, msg.encode(), hashlib.sha256).digest()

    key = mac(("AWS4" + secret).encode(), amz_date[:8])
    for part in (region, service, "aws4_request"):
        key = mac(key, part)
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


@dataclass
class EcrCall:
    region: str
    access_key_id: Optional[str]
    registry_ids: Optional[list]
    signature_ok: bool
    raw_headers: list
    at: float


class FakeEcr:
    """Tests set `keys` (access key id -> secret) and `token` (the text the
    token encodes, "user:password"); `reply` replaces the whole answer."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.keys: dict = {}
        self.token: str = "user:pass"
        self.reply: Optional[Reply] = None
        self.calls: list[EcrCall] = []

    @staticmethod
    def _refuse(status: int, kind: str, message: str) -> web.Response:
        return web.Response(status=status, content_type="application/x-amz-json-1.1",
                            text=json.dumps({"__type": kind, "message": message}))

    async def handle(self, request: web.Request) -> web.Response:
        import re

        body = await request.read()
        region = request.match_info["region"]
        raw_headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        auth = request.headers.get("Authorization", "")
        m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                         r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})", auth)
        key_id = m.group(1) if m else None
        ok = False
        if m and m.group(1) in self.keys and m.group(3) == region and m.group(4) == "ecr":
            signed = m.group(5).split(";")
            amz_date = request.headers.get("X-Amz-Date", "")
            want = sigv4_signature(self.keys[m.group(1)], request.method, request.path, raw_headers, signed, body,
                                   amz_date, region, "ecr")
            ok = (want == m.group(6) and amz_date[:8] == m.group(2)
                  and {"host", "x-amz-date", "x-amz-target"} <= set(signed))
        try:
            ids = json.loads(body).get("registryIds")
        except ValueError:
            ids = None
        self.calls.append(EcrCall(region, key_id, ids, ok, raw_headers, time.time()))
        if request.headers.get("X-Amz-Target") != ECR_TARGET:
            return self._refuse(400, "UnknownOperationException", "unknown operation")
        if key_id not in self.keys:
            return self._refuse(400, "UnrecognizedClientException",
                                "The security token included in the request is invalid.")
        if not ok:
            return self._refuse(403, "InvalidSignatureException", "The request signature we calculated does not match.")
        if self.reply is not None:
            return web.Response(status=self.reply.status, body=_to_bytes(self.reply.body),
                                content_type="application/x-amz-json-1.1")
        token = base64.b64encode(self.token.encode()).decode()
        return web.json_response({"authorizationData": [{
            "authorizationToken": token, "expiresAt": time.time() + 43200,
            "proxyEndpoint": f"https://{(ids or ['0'])[0]}.dkr.ecr.{region}.amazonaws.com"}]},
            content_type="application/x-amz-json-1.1")


# -- program-log channels ------------------------------------------------------
@dataclass
class LogChannelConnection:
    name: str
    query_string: str
    ws: web.WebSocketResponse
    frames: list = field(default_factory=list)  # (arrival time, body, createdAt) per text frame
    pings: int = 0
    closed: bool = False
    stalled: bool = False  # neither reads nor answers any more


class LogChannels:
    """The cloud's program-log channel servers: WebSocket endpoints at
    /log-channels/<name> that decode every log frame they receive."""

    PATH = "/log-channels/"
    GRANTS = "/agent/authenticated/web-socket-channels"

    def __init__(self, cloud: "FakeCloud"):
        self._cloud = cloud
        self.connections: list[LogChannelConnection] = []
        self.withhold_pongs = False
        self.refuse = False  # new connections get 503, as during an outage
        self.relays: dict = {}  # channel name -> Relay

    def reset(self):
        for c in self.connections:
            c.stalled = False
        self.connections = []
        self.withhold_pongs = False
        self.refuse = False
        for relay in self.relays.values():
            self._cloud.call(relay.stop())
        self.relays = {}

    def relay(self, name: str) -> Relay:
        """The relay in front of the channel's endpoint (see fakecloud.relay),
        started on first use; url() and grant() name it from then on."""
        if name not in self.relays:
            relay = Relay(self._cloud.call, self._cloud._loop, self._cloud.host, self._cloud.port)
            self._cloud.call(relay.start())
            self.relays[name] = relay
        return self.relays[name]

    def url(self, name: str, token: str = "chan-secret-token") -> str:
        port = self.relays[name].port if name in self.relays else self._cloud.port
        return f"wss://{self._cloud.host}:{port}{self.PATH}{name}?token={token}"

    def grant(self, program_id: str, name: Optional[str] = None, kind: str = "program-log-channel") -> dict:
        name = name or f"program-log-channel-{program_id}"
        return {"url": self.url(name), "channelName": name, "channelType": {"type": kind, "programId": program_id}}

    def of(self, name: str) -> list:
        return [c for c in self.connections if c.name == name]

    def bodies(self, name: str) -> list:
        """Every log body received on the channel's connections, in arrival order."""
        frames = sorted((f for c in self.of(name) for f in c.frames), key=lambda f: f[0])
        return [body for _, body, _ in frames]

    def drop(self, name: str):
        """Cuts the channel's live connections without a closing handshake."""

        async def cut(c):
            transport = c.ws._req.transport if c.ws._req else None
            if transport:
                transport.abort()

        for c in self.of(name):
            if not c.closed:
                self._cloud.call(cut(c))

    def send(self, name: str, text: str, timeout: float = 120) -> int:
        """Sends one text frame on each of the channel's live connections and
        waits until the frame has left the cloud's buffers or the connection is
        gone; returns on how many connections it went out whole."""

        async def push(c) -> bool:
            try:
                await c.ws.send_str(text)
                transport = c.ws._req.transport if c.ws._req else None
                while transport and not transport.is_closing() and transport.get_write_buffer_size() > 0:
                    await asyncio.sleep(0.05)
                return bool(transport) and not transport.is_closing()
            except (ConnectionError, RuntimeError):
                return False

        return sum(self._cloud.call(push(c), timeout) for c in self.of(name) if not c.closed)

    def stall(self, name: str):
        """The channel's live connections stop reading and answering for good."""
        for c in self.of(name):
            c.stalled = True

    async def handle(self, request: web.Request):
        if self.refuse:
            return web.Response(status=503, text="log channels are down")
        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 << 20)
        await ws.prepare(request)
        conn = LogChannelConnection(request.match_info["name"], request.raw_path.partition("?")[2], ws)
        self.connections.append(conn)
        try:
            while True:
                if conn.stalled:
                    await asyncio.sleep(0.1)
                    if ws.closed or (ws._req and ws._req.transport and ws._req.transport.is_closing()):
                        break
                    continue
                try:
                    msg = await ws.receive(timeout=0.2)
                except asyncio.TimeoutError:
                    continue
                if msg.type == WSMsgType.TEXT:
                    outer = json.loads(msg.data)
                    inner = json.loads(base64.b64decode(outer["payload"]))
                    conn.frames.append((time.time(), inner["body"], inner["createdAt"]))
                elif msg.type == WSMsgType.PING:
                    conn.pings += 1
                    if not self.withhold_pongs:
                        await ws.pong(msg.data)
                elif msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                    break
        finally:
            conn.closed = True
        return ws


class FakeCloud:
    def __init__(self, host: str, port: int, ssl_context):
        self.host, self.port, self._ssl = host, port, ssl_context
        self._lock = threading.Lock()
        self._replies: dict = {}
        self.requests: list[RecordedRequest] = []
        self.broker = Broker(self)
        self.ecr = FakeEcr()
        self.tunnel = TunnelBroker(self)


        self.log_channels = LogChannels(self)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._runner = None
        self._site = None

    # -- lifecycle -------------------------------------------------------
    def start(self):
        self._thread.start()
        self.call(self._start())

    async def _start(self):
        app = web.Application(client_max_size=64 << 20)
        async def consumer(request):
            return await self.broker.handle(request, "consumer")

        async def producer(request):
            return await self.broker.handle(request, "producer")

        async def tunnel_consumer(request):
            return await self.tunnel.handle(request, "consumer")

        async def tunnel_producer(request):
            return await self.tunnel.handle(request, "producer")

        app.router.add_route("GET", "/ws/v2/consumer/tellary-requests-{tail:.*}", tunnel_consumer)
        app.router.add_route("GET", "/ws/v2/producer/tellary-upstream", tunnel_producer)
        app.router.add_route("GET", "/ws/v2/consumer/{tail:.*}", consumer)
        app.router.add_route("GET", "/ws/v2/producer/{tail:.*}", producer)
        app.router.add_route("POST", "/ecr/{region}/", self.ecr.handle)


        app.router.add_route("GET", LogChannels.PATH + "{name}", self.log_channels.handle)
        app.router.add_route("*", "/{tail:.*}", self._handle_rest)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        await self._start_site()

    async def _start_site(self):
        self._site = web.TCPSite(self._runner, self.host, self.port, ssl_context=self._ssl, reuse_address=True)
        await self._site.start()

    def go_down(self):
        """Stops listening: new connections are refused until come_up()."""
        self.call(self._site.stop())

    def come_up(self):
        self.call(self._start_site())

    def stop(self):
        self.call(self._runner.cleanup())
        self._loop.call_soon_threadsafe(self._loop.stop)

    def call(self, coro, timeout: float = 10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def reset(self):
        if self._site is None or self._site._server is None:
            self.come_up()
        with self._lock:
            self._replies = {}
            self.requests = []
            # A cloud that grants no log channel unless a test says otherwise.
            self._replies[("GET", LogChannels.GRANTS)] = Reply(200, [])
        self.broker.close_all()
        self.broker.reset()
        self.ecr.reset()
        self.tunnel.close_all()
        self.tunnel.reset()


        self.log_channels.reset()

    # -- scripting -------------------------------------------------------
    def set_reply(self, method: str, path: str, reply: Union[Reply, Callable[[RecordedRequest], Reply]]):
        with self._lock:
            self._replies[(method.upper(), path)] = reply

    def requests_for(self, path: str, method: Optional[str] = None) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    def wait_for_requests(self, path: str, count: int = 1, timeout: float = 15) -> list[RecordedRequest]:
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.requests_for(path)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"expected {count} request(s) to {path}, got {len(self.requests_for(path))}")

    # -- REST ------------------------------------------------------------
    async def _handle_rest(self, request: web.Request):
        body = await request.read()
        raw_headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        record = RecordedRequest(request.method, request.path, request.raw_path.partition("?")[2], raw_headers, body,
                                 time.time())
        with self._lock:
            self.requests.append(record)
            reply = self._replies.get((request.method, request.path))
        if reply is None:
            return web.Response(status=404, text='{"message":"not scripted"}', content_type="application/json")
        if callable(reply):
            reply = reply(record)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        data = _to_bytes(reply.body)
        resp = web.StreamResponse(status=reply.status, headers={"Content-Type": reply.content_type})
        resp.content_length = len(data)
        await resp.prepare(request)
        if reply.body_delay:
            half = len(data) // 2
            await resp.write(data[:half])
            if not await self._stall(request, reply.body_delay):
                return resp
            await resp.write(data[half:])
        else:
            await resp.write(data)
        await resp.write_eof()
        return resp


    @staticmethod
    async def _stall(request: web.Request, seconds: float) -> bool:
        """Waits, but no longer than the client stays: a long stall must not
        outlive its connection and hold up the server's shutdown. False when
        the client went away."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            transport = request.transport
            if transport is None or transport.is_closing():
                return False
            await asyncio.sleep(min(0.2, deadline - time.time()))
        return True


# ---------------------------------------------------------------------------
# The Tellary tunnel's broker endpoints: the consumer on the agent's request
# topic ("tellary-requests-<agent>") and the producer on "tellary-upstream".
# Kept apart from the command-and-control broker above.


@dataclass
class TunnelConnection:
    kind: str  # "consumer" or "producer"
    path: str  # behind /ws/v2/<kind>/
    query_string: str
    ws: web.WebSocketResponse
    received: list = field(default_factory=list)  # text frames from the agent
    pings: int = 0
    pongs: list = field(default_factory=list)  # payloads of the agent's pongs
    closed: bool = False
    at: float = 0.0


class TunnelBroker:
    def __init__(self, cloud: "FakeCloud"):
        self._cloud = cloud
        self.connections: list[TunnelConnection] = []
        # kind -> HTTP status to refuse the upgrade with, or None to accept
        self.refuse: dict = {"consumer": None, "producer": None}
        # every upgrade attempt: (kind, time)
        self.attempts: list = []
        # called on the loop with (connection, text) for every text frame
        self.listeners: list = []

    def reset(self):
        self.connections = []
        self.refuse = {"consumer": None, "producer": None}
        self.attempts = []
        self.listeners = []

    def of(self, kind: str) -> list:
        return [c for c in self.connections if c.kind == kind]

    def live(self, kind: str) -> Optional[TunnelConnection]:
        live = [c for c in self.of(kind) if not c.closed]
        return live[-1] if live else None

    def wait_live(self, kind: str, timeout: float = 15, count: int = 1) -> TunnelConnection:
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.of(kind)) >= count and self.live(kind):
                return self.live(kind)
            time.sleep(0.02)
        raise AssertionError(f"no live tunnel {kind} (#{count}) within {timeout}s")

    @staticmethod
    def frame(message: dict, message_id: str) -> str:
        payload = base64.b64encode(json.dumps(message, separators=(",", ":")).encode()).decode()
        return json.dumps({"messageId": message_id, "payload": payload, "publishTime": "2026-01-01T00:00:00Z"})

    def push_raw(self, text: str, conn: Optional[TunnelConnection] = None):
        conn = conn or self.live("consumer")
        assert conn is not None, "no live tunnel consumer"
        self._cloud.call(conn.ws.send_str(text))

    def send_request(self, request: dict, message_id: str, conn: Optional[TunnelConnection] = None):
        msg = {"type": "request", "guid": "g-" + request["request_id"], "headers": {}}
        msg.update(request)
        self.push_raw(self.frame(msg, message_id), conn)

    def acks(self) -> list:
        out = []
        for c in self.of("consumer"):
            out.extend(json.loads(t) for t in c.received)
        return out

    def responses(self) -> list:
        """(context, inner message, frame length) of every producer frame."""
        out = []
        for c in self.of("producer"):
            for text in c.received:
                frame = json.loads(text)
                out.append((frame["context"], json.loads(base64.b64decode(frame["payload"])), len(text)))
        return out

    def wait_response(self, request_id: str, timeout: float = 15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for context, msg, length in self.responses():
                if context == request_id:
                    return msg
            time.sleep(0.02)
        raise AssertionError(f"no tunnel response for {request_id} within {timeout}s")

    def drop(self, kind: str):
        """Cuts the live connection of that kind without a closing handshake."""
        conn = self.live(kind)
        assert conn is not None

        async def cut():
            transport = conn.ws._req.transport if conn.ws._req else None
            if transport:
                transport.abort()

        self._cloud.call(cut())

    def close_all(self):
        for c in self.connections:
            if not c.closed:
                self._cloud.call(c.ws.close())

    async def handle(self, request: web.Request, kind: str):
        self.attempts.append((kind, time.time()))
        if self.refuse.get(kind) is not None:
            return web.Response(status=self.refuse[kind])
        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 << 20)
        await ws.prepare(request)
        tail = request.path.split(f"/ws/v2/{kind}/", 1)[1]
        conn = TunnelConnection(kind, tail, request.raw_path.partition("?")[2], ws, at=time.time())
        self.connections.append(conn)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    conn.received.append(msg.data)
                    for listener in self.listeners:
                        listener(conn, msg.data)
                    if kind == "producer":
                        await ws.send_str(json.dumps({"result": "ok", "messageId": "p1", "context": "x"}))
                elif msg.type == WSMsgType.PING:
                    conn.pings += 1
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    conn.pongs.append(msg.data)
                elif msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
        finally:
            conn.closed = True
        return ws

    def ping(self, kind: str, payload: bytes):
        conn = self.live(kind)
        self._cloud.call(conn.ws.ping(payload))


def login_reply(channel: str = "persistent/zembrik/devices/dev-1", token: str = "c2c-token") -> dict:
    return {
        "commandAndControlChannel": {"channel": channel, "token": token},
        "tellaryTunnel": {"consumerToken": "tunnel-consumer-token", "producerToken": "tunnel-producer-token"},
        "terminalTunnel": None,
    }
