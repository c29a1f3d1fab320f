"""A TCP relay in front of the fake cloud's log-channel endpoint, for one
channel: the channel's grant names the relay's port, the relay passes every
connection on to the cloud, and a test makes that connection misbehave the
way a device's network does. It relays bytes, not WebSocket frames: TLS goes
through untouched, so the agent verifies the cloud's certificate as usual.

    relay = cloud.log_channels.relay(name)  # before cloud.log_channels.grant(program_id)
    relay.freeze()          # the open connections read nothing, either way
    relay.thaw()            # ... and pass bytes again
    relay.reset()           # the open connections end with a TCP reset, both ways
    relay.throttle(1200)    # agent-to-cloud bytes at most 1200 a second, open and later connections
    relay.throttle(None)    # ... no longer
    relay.connections       # every RelayConnection so far; relay.live() the open ones

Frozen means not read: what the agent writes stays in the kernel's buffers
until they are full, then the agent's writes stall, and a reset afterwards
throws those bytes away, as a connection that dies does. The relay's receive
buffer towards the agent is small (RECEIVE_BUFFER), so that a freeze or a
throttle holds the agent back after a few KiB rather than after the kernel's
usual hundreds.

Every method is called from the test's thread; the work runs on the fake
cloud's event loop."""

import asyncio
import socket
import struct
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

# What the kernel may hold of the agent's bytes before the relay reads them
# (Linux doubles the value for its bookkeeping).
RECEIVE_BUFFER = 8192
CHUNK = 16384
# A throttled direction is passed on in this many pieces a second.
THROTTLE_STEPS = 20


@dataclass
class RelayConnection:
    opened_at: float
    bytes_up: int = 0  # agent to cloud, passed on
    bytes_down: int = 0  # cloud to agent, passed on
    frozen: bool = False
    reset: bool = False
    closed: bool = False
    closed_at: Optional[float] = None
    _agent: Optional[socket.socket] = field(default=None, repr=False)
    _cloud: Optional[socket.socket] = field(default=None, repr=False)
    _flowing: Optional[asyncio.Event] = field(default=None, repr=False)
    _tasks: list = field(default_factory=list, repr=False)
    _next_up: float = 0.0


class Relay:
    def __init__(self, call: Callable, loop: asyncio.AbstractEventLoop, target_host: str, target_port: int):
        self._call = call
        self._loop = loop
        self._target = (target_host, target_port)
        self._listener: Optional[socket.socket] = None
        self._accepting: Optional[asyncio.Task] = None
        self.host = target_host
        self.port = 0
        self.rate: Optional[int] = None
        self.connections: list[RelayConnection] = []

    # -- the test's side ---------------------------------------------------
    def live(self) -> list[RelayConnection]:
        return [c for c in self.connections if not c.closed]

    def freeze(self):
        self._call(self._freeze(True))

    def thaw(self):
        self._call(self._freeze(False))

    def reset(self):
        self._call(self._reset_all())

    def throttle(self, bytes_per_second: Optional[int]):
        assert bytes_per_second is None or bytes_per_second > 0
        self._call(self._throttle(bytes_per_second))

    def wait_connections(self, count: int, timeout: float = 30) -> RelayConnection:
        """Waits until `count` connections have come, and returns the last."""
        deadline = time.time() + timeout
        while len(self.connections) < count:
            if time.time() > deadline:
                raise AssertionError(f"expected {count} relayed connection(s), got {len(self.connections)}")
            time.sleep(0.05)
        return self.connections[count - 1]

    # -- on the loop ---------------------------------------------------------
    async def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Inherited by the accepted sockets, and set before the handshake so
        # that the window offered to the agent stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        s.bind((self.host, 0))
        s.listen(16)
        s.setblocking(False)
        self._listener = s
        self.port = s.getsockname()[1]
        self._accepting = self._loop.create_task(self._accept())

    async def stop(self):
        if self._accepting:
            self._accepting.cancel()
            await asyncio.gather(self._accepting, return_exceptions=True)
        if self._listener:
            self._listener.close()
        for c in self.connections:
            await self._end(c, rst=True)

    async def _accept(self):
        while True:
            agent, _ = await self._loop.sock_accept(self._listener)
            agent.setblocking(False)
            conn = RelayConnection(opened_at=time.time(), _agent=agent, _flowing=asyncio.Event())
            conn._flowing.set()
            self.connections.append(conn)
            self._loop.create_task(self._relay(conn))

    async def _relay(self, conn: RelayConnection):
        cloud = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cloud.setblocking(False)
        conn._cloud = cloud
        try:
            await self._loop.sock_connect(cloud, self._target)
        except OSError:
            await self._end(conn, rst=True)
            return
        cloud.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn._agent.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn._tasks = [self._loop.create_task(self._pump(conn, True)),
                       self._loop.create_task(self._pump(conn, False))]
        await asyncio.gather(*conn._tasks, return_exceptions=True)
        await self._end(conn, rst=False)

    async def _readable(self, sock: socket.socket):
        ready = self._loop.create_future()
        fd = sock.fileno()
        self._loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
        try:
            await ready
        finally:
            self._loop.remove_reader(fd)

    async def _pump(self, conn: RelayConnection, up: bool):
        src, dst = (conn._agent, conn._cloud) if up else (conn._cloud, conn._agent)
        while True:
            await conn._flowing.wait()
            await self._readable(src)
            # Frozen while it waited: the bytes stay where they are.
            if not conn._flowing.is_set():
                continue
            size = CHUNK
            if up and self.rate:
                size = max(1, min(CHUNK, self.rate // THROTTLE_STEPS))
            try:
                data = src.recv(size)
            except BlockingIOError:
                continue
            except OSError:
                # The other side learns of it the same way.
                await self._end(conn, rst=True)
                return
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if up and self.rate:
                now = self._loop.time()
                start = max(now, conn._next_up)
                if start > now:
                    await asyncio.sleep(start - now)
                conn._next_up = start + len(data) / self.rate
            try:
                await self._loop.sock_sendall(dst, data)
            except OSError:
                await self._end(conn, rst=True)
                return
            if up:
                conn.bytes_up += len(data)
            else:
                conn.bytes_down += len(data)

    async def _freeze(self, frozen: bool):
        for c in self.live():
            c.frozen = frozen
            if frozen:
                c._flowing.clear()
            else:
                c._flowing.set()

    async def _throttle(self, rate: Optional[int]):
        self.rate = rate
        now = self._loop.time()
        for c in self.connections:
            c._next_up = now

    async def _reset_all(self):
        for c in self.live():
            c.reset = True
            await self._end(c, rst=True)

    async def _end(self, conn: RelayConnection, rst: bool):
        if conn.closed:
            return
        conn.closed = True
        conn.closed_at = time.time()
        current = asyncio.current_task()
        others = [t for t in conn._tasks if t is not current and not t.done()]
        for t in others:
            t.cancel()
        # The pumps take their readers off the sockets before these close.
        await asyncio.gather(*others, return_exceptions=True)
        for s in (conn._agent, conn._cloud):
            if s is None:
                continue
            if rst:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
