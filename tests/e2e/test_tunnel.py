"""The remote-access tunnel end to end: the fake broker sends request frames,
the agent performs them against loopback targets (plain and TLS) and answers
on the producer."""

import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import threading
import time

import pytest
import trustme
from aiohttp import web

from fakecloud import Reply, TunnelBroker, login_reply
from web_client import LOGO, WEB_PORT, png, request, wait_listening

LOGIN = "/agent/authenticate"
SECRET_HEADER = "Bearer TUNNELLED-SECRET-42"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Targets:
    """Two loopback HTTP targets on the fake cloud's loop: plain and TLS."""

    def __init__(self, cloud, ca):
        self.cloud = cloud
        self.requests = []
        self._runners = []
        app = web.Application(client_max_size=64 << 20)
        app.router.add_route("*", "/echo", self._echo)
        app.router.add_route("GET", "/redirect", self._redirect)
        app.router.add_route("GET", "/bytes/{n}", self._bytes)
        app.router.add_route("GET", "/slow/{seconds}", self._slow)
        app.router.add_route("POST", "/sink", self._sink)
        cert = ca.issue_cert("127.0.0.1")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(ctx)
        self.http_port = cloud.call(self._start(app, None))
        self.https_port = cloud.call(self._start(app, ctx))
        # A TLS target whose certificate no trusted authority signed.
        stranger = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        trustme.CA().issue_cert("127.0.0.1").configure_cert(stranger)
        self.untrusted_port = cloud.call(self._start(app, stranger))

    async def _start(self, app, ctx):
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        self._runners.append(runner)
        return site._server.sockets[0].getsockname()[1]

    async def _echo(self, request):
        body = await request.read()
        self.requests.append((request.method, request.path_qs, list(request.raw_headers), body))
        headers = [("X-Rep", "one"), ("X-Rep", "two"), ("X-Method", request.method)]
        resp = web.Response(status=201, body=body or b"", content_type="application/octet-stream")
        for k, v in headers:
            resp.headers.add(k, v)
        return resp

    async def _redirect(self, request):
        raise web.HTTPFound("/elsewhere")

    async def _slow(self, request):
        await asyncio.sleep(float(request.match_info["seconds"]))
        return web.Response(text="late")

    async def _bytes(self, request):
        return web.Response(body=b"z" * int(request.match_info["n"]), content_type="application/octet-stream")

    async def _sink(self, request):
        return web.Response(text=hashlib.sha256(await request.read()).hexdigest())

    def stop(self):
        for r in self._runners:
            self.cloud.call(r.cleanup())


@pytest.fixture
def targets(cloud, test_ca):
    ca, _ = test_ca
    t = Targets(cloud, ca)
    yield t
    t.stop()


def dead_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_acks(tunnel, count, timeout=5):
    # Acks and responses travel on different sockets: an ack may land just
    # after the response it preceded.
    deadline = time.time() + timeout
    while len(tunnel.acks()) < count and time.time() < deadline:
        time.sleep(0.02)


def online_agent(cloud, start_agent, env=None):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    agent = start_agent(env=env or {"LOG_FILTER_LEVEL": "debug"})
    agent.wait_for(r"^Tellary tunnel connected$", timeout=20)
    return agent


def test_requests_are_forwarded_and_answered_on_the_producer(cloud, start_agent, targets):
    agent = online_agent(cloud, start_agent)
    tunnel = cloud.tunnel
    consumer = tunnel.wait_live("consumer")
    producer = tunnel.wait_live("producer")
    assert consumer.path == "tellary-requests-agent-1/agent-agent-1"
    assert consumer.query_string == "token=tunnel-consumer-token&subscriptionType=Failover"
    assert producer.query_string == "token=tunnel-producer-token"

    body = b"\x00binary\xffpayload"
    http_base = f"http://127.0.0.1:{targets.http_port}/"
    https_base = f"https://127.0.0.1:{targets.https_port}"
    tunnel.send_request({"request_id": "r-http", "forward_url": http_base, "method": "post", "path": "/echo?a=1",
                         "headers": {"Content-Type": "application/x-test", "Host": "evil.example",
                                     "Connection": "close", "Authorization": SECRET_HEADER},
                         "body": b64(body)}, "m-1")
    tunnel.send_request({"request_id": "r-https", "forward_url": https_base, "method": "PUT", "path": "/echo",
                         "body": b64(b"over tls")}, "m-2")
    tunnel.send_request({"request_id": "r-dead", "forward_url": f"http://127.0.0.1:{dead_port()}",
                         "method": "GET", "path": "/"}, "m-3")
    tunnel.send_request({"request_id": "r-untrusted", "forward_url": f"https://127.0.0.1:{targets.untrusted_port}",
                         "method": "GET", "path": "/echo"}, "m-6")
    tunnel.send_request({"request_id": "r-302", "forward_url": http_base, "method": "GET", "path": "/redirect"}, "m-4")
    tunnel.send_request({"request_id": "r-bad", "forward_url": http_base, "method": "POST", "path": "/echo",
                         "body": "YWJjZA"}, "m-5")

    r = tunnel.wait_response("r-http")
    assert r["type"] == "response" and r["request_id"] == "r-http" and r["status"] == 201
    assert base64.b64decode(r["body"]) == body
    assert r["headers"]["x-rep"] == "two" and r["headers"]["x-method"] == "POST"
    names = [n for n, _ in r["header_pairs"]]
    assert [v for n, v in r["header_pairs"] if n == "x-rep"] == ["one", "two"]
    assert names.index("x-rep") + 1 == names.index("x-rep", names.index("x-rep") + 1)  # grouped

    method, path_qs, raw_headers, seen_body = targets.requests[0]
    assert (method, path_qs, seen_body) == ("POST", "/echo?a=1", body)
    sent = {k.decode().lower(): v.decode() for k, v in raw_headers}
    assert sent["host"] == f"127.0.0.1:{targets.http_port}"
    assert sent["content-type"] == "application/x-test"
    assert sent["authorization"] == SECRET_HEADER
    assert "connection" not in sent

    r = tunnel.wait_response("r-https")
    assert r["status"] == 201 and base64.b64decode(r["body"]) == b"over tls"

    r = tunnel.wait_response("r-dead")
    assert r == {"type": "response", "request_id": "r-dead", "status": 502, "headers": {}, "body": None}

    r = tunnel.wait_response("r-untrusted")
    assert r == {"type": "response", "request_id": "r-untrusted", "status": 502, "headers": {}, "body": None}
    assert all(method != "GET" for method, *_ in targets.requests)  # it never reached the target
    agent.wait_for(r"^Tellary tunnel: forward failed for r-untrusted: .*certificate verify failed")

    r = tunnel.wait_response("r-302")
    assert r["status"] == 302 and r["headers"]["location"] == "/elsewhere"

    r = tunnel.wait_response("r-bad")
    assert r["status"] == 400 and "header_pairs" not in r

    wait_acks(tunnel, 6)
    assert sorted(a["messageId"] for a in tunnel.acks()) == ["m-1", "m-2", "m-3", "m-4", "m-5", "m-6"]
    assert all(set(a) == {"messageId"} for a in tunnel.acks())
    agent.wait_for(r"^Tellary tunnel: response sent for r-http \(\d+ bytes\)$")
    agent.wait_for(r"^Tellary tunnel: bad body encoding for r-bad: ")
    agent.wait_for(r"^Tellary tunnel: forward failed for r-dead: ")
    agent.wait_for(r"^Tellary tunnel: raw frame: messageId=m-1 \(\d+ bytes\)$")
    # Neither tunnelled credentials nor broker tokens ever reach the log.
    text = agent.text()
    assert "TUNNELLED-SECRET" not in text
    assert "tunnel-consumer-token" not in text and "tunnel-producer-token" not in text
    # Broker pings on either socket are answered with the same payload; the
    # agent's own pings wait for a minute.
    for kind in ("consumer", "producer"):
        tunnel.ping(kind, b"are-you-there")
    deadline = time.time() + 5
    while time.time() < deadline and not (consumer.pongs and producer.pongs):
        time.sleep(0.02)
    assert consumer.pongs == [b"are-you-there"] and producer.pongs == [b"are-you-there"]
    assert consumer.pings == 0 and producer.pings == 0
    # The command-and-control link is unaffected by the tunnel's connections.
    assert all(not c.path.startswith("tellary") for c in cloud.broker.connections)


def test_unreadable_frames_are_not_acknowledged_and_keep_the_connection(cloud, start_agent, targets):
    agent = online_agent(cloud, start_agent)
    tunnel = cloud.tunnel
    consumer = tunnel.wait_live("consumer")
    tunnel.push_raw("not json at all")
    tunnel.push_raw(json.dumps({"messageId": "m-b64", "payload": "e30"}))  # padding missing
    tunnel.push_raw(tunnel.frame({"type": "ping"}, "m-type"))
    tunnel.push_raw(tunnel.frame({"type": "response", "request_id": "x", "status": "200", "headers": {}}, "m-status"))
    tunnel.push_raw(tunnel.frame({"type": "response", "request_id": "x", "status": 200, "headers": {}}, "m-resp"))
    tunnel.send_request({"request_id": "r-after", "forward_url": f"http://127.0.0.1:{targets.http_port}",
                         "method": "GET", "path": "/echo"}, "m-ok")
    assert tunnel.wait_response("r-after")["status"] == 201
    # A response arriving on the consumer is acknowledged and otherwise ignored.
    wait_acks(tunnel, 2)
    assert [a["messageId"] for a in tunnel.acks()] == ["m-resp", "m-ok"]
    assert agent.count(r"^Tellary tunnel: failed to unwrap message: ") == 4
    assert tunnel.live("consumer") is consumer and len(tunnel.of("consumer")) == 1


def _gaps(attempts, kind):
    times = [t for k, t in attempts if k == kind]
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


@pytest.mark.parametrize("kind", ["producer", "consumer"])
def test_a_dropped_connection_is_reconnected_with_back_off(cloud, start_agent, targets, kind):
    agent = online_agent(cloud, start_agent)
    tunnel = cloud.tunnel
    tunnel.wait_live("producer")
    # From now on producers are refused: the attempts after the drop fail.
    tunnel.refuse["producer"] = 503
    t_drop = time.time()
    tunnel.drop(kind)
    if kind == "producer":
        agent.wait_for(r"^Tellary tunnel: producer connection lost, reconnecting$", timeout=5)
    agent.wait_for(r"^Tellary tunnel disconnected, reconnecting in 1s\.\.\.$", timeout=5)
    agent.wait_for(r"^Tellary tunnel: producer connect failed: ", count=2, timeout=10)
    tunnel.refuse["producer"] = None
    tunnel.wait_live("producer", count=2, timeout=15)
    # The cloud sees the connection before the agent has read the handshake's
    # answer and logged it.
    agent.wait_for(r"^Tellary tunnel connected$", count=2, timeout=5)
    assert agent.count(r"^Tellary tunnel connected$") == 2
    # Consumer attempts after the drop: paused 1 s after the disconnect, then
    # 2 s, then 4 s. Each attempt first waits for its turn at the mode flag
    # (the link's connect loop holds it through its 2 s pause) and logs in,
    # so each gap is its pause plus up to about three seconds.
    after = [t for k, t in tunnel.attempts if k == "consumer" and t > t_drop]
    assert len(after) >= 3, tunnel.attempts
    first, gap1, gap2 = after[0] - t_drop, after[1] - after[0], after[2] - after[1]
    assert 1.0 <= first <= 4.5, (first, gap1, gap2)
    assert 2.0 <= gap1 <= 5.5, (first, gap1, gap2)
    assert 4.0 <= gap2 <= 7.5, (first, gap1, gap2)
    # The consumer of a failed attempt is released.
    deadline = time.time() + 5
    while time.time() < deadline and len([c for c in tunnel.of("consumer") if not c.closed]) > 1:
        time.sleep(0.05)
    assert len([c for c in tunnel.of("consumer") if not c.closed]) == 1


def test_autonomous_agent_never_opens_the_tunnel(cloud, start_agent):
    cloud.set_reply("POST", LOGIN, Reply(401, {"message": "no"}))
    agent = start_agent(env={"LOG_FILTER_LEVEL": "debug"})
    agent.wait_for(r"^Tellary tunnel starting for agent_id=agent-1$")
    agent.wait_for(r"^Tellary tunnel: autonomous mode, waiting\.\.\.$", count=2, timeout=12)
    assert cloud.tunnel.attempts == []


def test_empty_agent_id_never_starts_the_tunnel(cloud, start_agent):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    agent = start_agent(config="agent_id: ''\nagent_secret: s\nhttp_port: 18523\n")
    agent.wait_for(r"^Tellary tunnel: no agent_id configured, not starting$")
    time.sleep(3)
    assert cloud.tunnel.attempts == []


def test_large_responses_are_logged_and_oversized_ones_become_502(cloud, start_agent, targets):
    agent = online_agent(cloud, start_agent, env={"LOG_FILTER_LEVEL": "info"})
    tunnel = cloud.tunnel
    tunnel.wait_live("producer")
    base = f"http://127.0.0.1:{targets.http_port}"
    tunnel.send_request({"request_id": "r-1m", "forward_url": base, "method": "GET", "path": "/bytes/1200000"}, "m-1")
    r = tunnel.wait_response("r-1m")
    assert r["status"] == 200 and len(base64.b64decode(r["body"])) == 1200000
    length = [n for ctx, _, n in tunnel.responses() if ctx == "r-1m"][0]
    agent.wait_for(rf"^Tellary tunnel: writing large message to producer sink \({length} bytes, "
                   rf"{length / 1048576:.1f}MB\)$")
    # 25 MB cannot fit a 30 MiB frame once encoded twice: the read stops and a 502 goes out.
    tunnel.send_request({"request_id": "r-25m", "forward_url": base, "method": "GET",
                         "path": f"/bytes/{25 * 1024 * 1024}"}, "m-2")
    r = tunnel.wait_response("r-25m", timeout=30)
    assert r == {"type": "response", "request_id": "r-25m", "status": 502, "headers": {}, "body": None}
    agent.wait_for(r"^Tellary tunnel: response too large \(\d+ bytes, limit 31457280\) for r-25m, sending 502$")


def proc_kb(pid: int, key: str) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


class FrameTally:
    """Keeps only the status, body length and frame length of each producer
    frame, so that large frames do not pile up in the fake cloud."""

    def __init__(self, tunnel):
        self.seen = {}
        self.small_bodies = {}
        tunnel.listeners.append(self._on_frame)

    def _on_frame(self, conn, text):
        if conn.kind != "producer":
            return
        if conn.received and conn.received[-1] is text:
            conn.received.pop()
        frame = json.loads(text)
        inner = json.loads(base64.b64decode(frame["payload"]))
        body = base64.b64decode(inner["body"]) if inner.get("body") else b""
        if len(body) < 1024:
            self.small_bodies[frame["context"]] = body
        self.seen[frame["context"]] = (inner["status"], len(body), len(text))

    def wait(self, ids, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline and not all(i in self.seen for i in ids):
            time.sleep(0.05)
        missing = [i for i in ids if i not in self.seen]
        assert not missing, f"no response for {missing}"


def test_memory_for_large_responses_is_bounded(cloud, start_agent, targets):
    agent = online_agent(cloud, start_agent, env={"LOG_FILTER_LEVEL": "info"})
    tunnel = cloud.tunnel
    tunnel.wait_live("producer")
    tally = FrameTally(tunnel)
    base = f"http://127.0.0.1:{targets.http_port}"
    pid = agent.proc.pid
    time.sleep(0.5)
    idle_kb = proc_kb(pid, "VmRSS")

    # One 16 MiB download: the frame is built once, not beside copies of itself.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    tunnel.send_request({"request_id": "one", "forward_url": base, "method": "GET",
                         "path": f"/bytes/{16 * 1024 * 1024}"}, "m-one")
    tally.wait(["one"], 60)
    status, size, frame_len = tally.seen["one"]
    assert (status, size) == (200, 16 * 1024 * 1024)
    peak_kb = proc_kb(pid, "VmHWM")
    assert peak_kb <= idle_kb + 1.5 * frame_len / 1024, (peak_kb, idle_kb, frame_len)

    # 16 bodies of 17,000,000 bytes at once: each frame is ~30 MB, so holding
    # them all would take ~500 MB. Every one is answered, in bounded memory.
    ids = [f"p-{i}" for i in range(16)]
    for i, rid in enumerate(ids):
        tunnel.send_request({"request_id": rid, "forward_url": base, "method": "GET",
                             "path": "/bytes/17000000"}, f"m-p{i}")
    tally.wait(ids, 120)
    assert {tally.seen[i][0] for i in ids} <= {200, 502}
    assert all(tally.seen[i][1] == 17000000 for i in ids if tally.seen[i][0] == 200)
    peak_kb = proc_kb(pid, "VmHWM")
    assert peak_kb < 200_000, peak_kb
    assert agent.proc.poll() is None


class UnreadTarget:
    """Accepts connections and reads nothing from them. Once no connection
    has come for `quiet` seconds, it cuts every one it holds (a reset: the
    bytes they sent are dropped unread)."""

    def __init__(self, quiet=2.0):
        self.quiet = quiet
        self.accepted = 0
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        held, last = [], time.time()
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
                held.append(conn)
                self.accepted += 1
                last = time.time()
            except socket.timeout:
                if held and time.time() - last > self.quiet:
                    for conn in held:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        conn.close()
                    held = []
        for conn in held:
            conn.close()

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()


def push_request(cloud, consumer, request, message_id, timeout):
    """Sends one request frame, waiting as long as the agent takes to read it;
    returns the frame's length."""
    msg = {"type": "request", "guid": "g", "headers": {}, **request}
    text = TunnelBroker.frame(msg, message_id)
    cloud.call(consumer.ws.send_str(text), timeout=timeout)
    return len(text)


def test_a_large_upload_is_decoded_where_it_lies(cloud, start_agent, targets):
    """A 25 MB upload: its frame is read into room made for it once and
    decoded in place, not beside copies of itself."""
    agent = online_agent(cloud, start_agent, env={"LOG_FILTER_LEVEL": "info"})
    tunnel = cloud.tunnel
    consumer = tunnel.wait_live("consumer")
    tunnel.wait_live("producer")
    tally = FrameTally(tunnel)
    pid = agent.proc.pid
    time.sleep(0.5)
    idle_kb = proc_kb(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    data = os.urandom(25 * 1000 * 1000)
    frame_len = push_request(cloud, consumer, {"request_id": "one", "forward_url": f"http://127.0.0.1:{targets.http_port}",
                                               "method": "POST", "path": "/sink", "body": b64(data)}, "m-one", 30)
    tally.wait(["one"], 60)
    assert tally.seen["one"][0] == 200
    assert tally.small_bodies["one"] == hashlib.sha256(data).hexdigest().encode()
    peak_kb = proc_kb(pid, "VmHWM")
    assert peak_kb <= idle_kb + 1.5 * frame_len / 1024, (peak_kb, idle_kb, frame_len)


def test_memory_for_uploads_in_flight_is_bounded(cloud, start_agent, targets):
    """24 uploads of 16 MB at once, towards a target that takes none of them
    in: holding them all would take ~400 MB. The frames wait for room
    instead, and every upload is answered once the target lets go."""
    agent = online_agent(cloud, start_agent, env={"LOG_FILTER_LEVEL": "info"})
    tunnel = cloud.tunnel
    consumer = tunnel.wait_live("consumer")
    tunnel.wait_live("producer")
    tally = FrameTally(tunnel)
    unread = UnreadTarget()
    body = b64(os.urandom(16 * 1000 * 1000))
    ids = [f"u-{i}" for i in range(24)]

    def send_all():
        for i, rid in enumerate(ids):
            push_request(cloud, consumer, {"request_id": rid, "forward_url": f"http://127.0.0.1:{unread.port}",
                                           "method": "POST", "path": "/", "body": body}, f"m-u{i}", 240)

    sender = threading.Thread(target=send_all)
    sender.start()
    try:
        tally.wait(ids, 240)
    finally:
        sender.join(240)
        unread.stop()
    assert {tally.seen[i][0] for i in ids} == {502}
    peak_kb = proc_kb(agent.proc.pid, "VmHWM")
    assert peak_kb < 150_000, peak_kb
    # Everything taken is given back: the tunnel goes on.
    tunnel.send_request({"request_id": "after", "forward_url": f"http://127.0.0.1:{targets.http_port}",
                         "method": "GET", "path": "/echo"}, "m-after")
    tally.wait(["after"], 15)
    assert tally.seen["after"][0] == 201


def test_requests_running_when_the_consumer_goes_finish_on_the_old_producer(cloud, start_agent, targets):
    agent = online_agent(cloud, start_agent)
    tunnel = cloud.tunnel
    old_producer = tunnel.wait_live("producer")
    tunnel.send_request({"request_id": "r-slow", "forward_url": f"http://127.0.0.1:{targets.http_port}",
                         "method": "GET", "path": "/slow/4"}, "m-slow")
    wait_acks(tunnel, 1)
    tunnel.drop("consumer")
    new_producer = tunnel.wait_live("producer", count=2, timeout=15)
    assert new_producer is not old_producer and not old_producer.closed
    r = tunnel.wait_response("r-slow", timeout=15)
    assert r["status"] == 200 and base64.b64decode(r["body"]) == b"late"
    assert len(old_producer.received) == 1 and new_producer.received == []
    agent.wait_for(r"^Tellary tunnel: all writer senders dropped$")
    agent.wait_for(r"^Tellary tunnel: writer task exiting$")
    deadline = time.time() + 5
    while time.time() < deadline and not old_producer.closed:
        time.sleep(0.05)
    assert old_producer.closed and not new_producer.closed
    assert agent.count(r"^Tellary tunnel connected$") == 2


def test_a_connection_that_is_up_stays_up_when_the_agent_goes_autonomous(cloud, start_agent, targets):
    state = {"ok": True}
    cloud.set_reply("POST", LOGIN, lambda r: Reply(200, login_reply()) if state["ok"] else Reply(401, {"message": "no"}))
    agent = start_agent(env={"LOG_FILTER_LEVEL": "debug"})
    agent.wait_for(r"^Tellary tunnel connected$", timeout=20)
    tunnel = cloud.tunnel
    consumer = tunnel.wait_live("consumer")
    state["ok"] = False
    agent.wait_for(r"^Transitioning from online mode to autonomous mode\.$", timeout=15)
    tunnel.send_request({"request_id": "r-auto", "forward_url": f"http://127.0.0.1:{targets.http_port}",
                         "method": "GET", "path": "/echo"}, "m-auto")
    assert tunnel.wait_response("r-auto")["status"] == 201
    assert tunnel.live("consumer") is consumer and len(tunnel.attempts) == 2


def test_tunnelled_logo_changes_pass_the_origin_check_and_lan_ones_do_not(cloud, start_agent, targets):
    """The cloud's page sends its own Origin through the tunnel; the device's
    web server takes the tunnel's requests, but not the same Origin from the
    network, and no other target ever sees what marks them."""
    online_agent(cloud, start_agent)
    tunnel = cloud.tunnel
    tunnel.wait_live("producer")
    wait_listening()
    cloud_page = {"Origin": "https://cloud.example", "X-Zembrik-Tunnel": "guessed"}
    image = png(8, 8)
    own = f"http://127.0.0.1:{WEB_PORT}"
    tunnel.send_request({"request_id": "r-up", "forward_url": own, "method": "POST", "path": LOGO,
                         "headers": {**cloud_page, "Content-Type": "image/png"}, "body": b64(image)}, "m-1")
    r = tunnel.wait_response("r-up")
    assert r["status"] == 200, base64.b64decode(r["body"] or "")
    assert request("GET", LOGO).body == image

    for method in ("DELETE", "POST"):
        ans = request(method, LOGO, body=png(4, 4) if method == "POST" else None, headers=cloud_page)
        assert ans.status == 403, method
    assert request("GET", LOGO).body == image

    tunnel.send_request({"request_id": "r-del", "forward_url": own, "method": "DELETE", "path": LOGO,
                         "headers": cloud_page}, "m-2")
    r = tunnel.wait_response("r-del")
    assert (r["status"], base64.b64decode(r["body"])) == (200, b'{"ok":true,"removed":true}')

    tunnel.send_request({"request_id": "r-echo", "forward_url": f"http://127.0.0.1:{targets.http_port}",
                         "method": "GET", "path": "/echo", "headers": cloud_page}, "m-3")
    assert tunnel.wait_response("r-echo")["status"] == 201
    sent = [k.decode().lower() for k, _ in targets.requests[-1][2]]
    assert "origin" in sent and "x-zembrik-tunnel" not in sent
