"""The command-and-control link over the broker's WebSocket consumer API."""

import base64
import json
import re
import time

import pytest

from fakecloud import Broker, Reply, login_reply

LOGIN = "/agent/authenticate"
CHANNEL = "persistent/zembrik/devices/dev-1"


def online(cloud, token="c2c-token", channel=CHANNEL):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply(channel=channel, token=token)))


def wait_consumer(cloud, count=1, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if len(cloud.broker.consumers()) >= count:
            return cloud.broker.consumers()[count - 1]
        time.sleep(0.05)
    raise AssertionError(f"expected {count} consumer connection(s), got {len(cloud.broker.consumers())}")


def wait_acks(conn, count, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if len(conn.received) >= count:
            return conn.received
        time.sleep(0.02)
    raise AssertionError(f"expected {count} ack(s), got {conn.received}")


def test_consumer_url_and_connect_lines(cloud, start_agent):
    online(cloud, token="a&b=c+d e/é")
    agent = start_agent()
    conn = wait_consumer(cloud)
    assert re.fullmatch(re.escape(CHANNEL) + r"/[A-Za-z0-9]{10}", conn.path), conn.path
    assert conn.query_string == "subscriptionType=Key_Shared&receiverQueueSize=50&token=a%26b%3Dc%2Bd+e%2F%C3%A9"
    agent.wait_for(r"^Websocket connection created successfully$")
    assert agent.count(rf"^Connecting to command and control channel {re.escape(CHANNEL)} at "
                       r"wss://127\.0\.0\.1:18443/ws/v2/consumer$") == 1
    assert "a&b=c+d e" not in agent.text() and "a%26b" not in agent.text()


def test_channel_segments_are_encoded_and_dot_segments_refused(cloud, start_agent):
    online(cloud, channel="persistent/a?b#c/d e")
    agent = start_agent()
    conn = wait_consumer(cloud)
    # The path the server decoded: every character stayed inside its segment.
    assert conn.path.startswith("persistent/a?b#c/d e/"), conn.path
    assert conn.query_string.startswith("subscriptionType=Key_Shared&")
    agent.stop()

    cloud.reset()
    online(cloud, channel="persistent/../admin")
    agent = start_agent()
    agent.wait_for(r"^Could not create web socket connection: ")
    time.sleep(1)
    assert cloud.broker.consumers() == []


def b64(text: bytes) -> str:
    return base64.b64encode(text).decode()


def test_acknowledgment_matrix(cloud, start_agent):
    online(cloud)
    agent = start_agent()
    conn = wait_consumer(cloud)
    agent.wait_for(r"^Websocket connection created successfully$")
    push = lambda text: cloud.broker.push_raw(text, conn)  # noqa: E731

    cases = [
        # (frame text, acknowledged messageId or None, log line expected)
        (Broker.envelope({"type": "no:such-type"}, "m-unsupported"), "m-unsupported",
         r"^A message with an unsupported type arrived\.$"),
        (Broker.envelope({"type": "request:remove-program", "data": {"programId": "zbk-none-xyz"}}, "m-remove"),
         "m-remove", r"^No container with name zbk-none-xyz found\.$"),
        (Broker.envelope({"type": 5}, "m-type-number"), "m-type-number", None),
        (Broker.envelope("hello", "m-not-json"), "m-not-json", r"^A malformed message arrived\.$"),
        (json.dumps({"messageId": "m-unpadded", "payload": b64(b'{"type":"x"} ').rstrip("=")}), "m-unpadded",
         r"^Error: Message envelope base64 decode error: "),
        (json.dumps({"messageId": "m-noncanon", "payload": b64(b'{"type":"x"} ')[:-3] + "B=="}), "m-noncanon",
         r"^Error: Message envelope base64 decode error: "),
        (json.dumps({"messageId": "m-utf8", "payload": b64(b'{"type":"\xff"}')}), "m-utf8",
         r"^Error: Could not convert decoded bytes to utf8: "),
        # Not envelopes: no id to acknowledge.
        ('{"messageId":"m-dup","messageId":"m-dup2","payload":"' + b64(b'{"type":"x"}') + '"}', None,
         r"^Unable to decode JSON$"),
        ('{"messageId":7,"payload":"' + b64(b'{"type":"x"}') + '"}', None, r"^Unable to decode JSON$"),
        (Broker.envelope({"type": "no:such-type"}, 'q"uo\\te'), 'q"uo\\te',
         r"^A message with an unsupported type arrived\.$"),
    ]
    expected_acks = []
    for i, (frame, ack_id, line) in enumerate(cases):
        before = len(agent.messages())
        push(frame)
        if ack_id is not None:
            expected_acks.append(ack_id)
            wait_acks(conn, len(expected_acks))
        if line is not None:
            deadline = time.time() + 20
            while not any(re.search(line, m) for m in agent.messages()[before:]):
                assert time.time() < deadline, f"case {i}: no {line!r}\n{agent.text()}"
                time.sleep(0.05)
        else:
            time.sleep(3)
    time.sleep(3)  # nothing more may arrive
    assert [json.loads(t)["messageId"] for t in conn.received] == expected_acks
    assert conn.received[0] == '{"ack":true,"messageId":"m-unsupported"}'
    assert conn.received[-1] == '{"ack":true,"messageId":"q\\"uo\\\\te"}'
    assert agent.count(r"^Sent ACK for message$") == len(expected_acks)


def test_removals_and_bad_payloads_never_stall_delivery(cloud, start_agent, containers):
    """The broker delivers nothing more on a connection once 50 messages wait
    there unacknowledged; removals and unreadable payloads must not pile up."""
    online(cloud)
    agent = start_agent()
    conn = wait_consumer(cloud)
    agent.wait_for(r"^Websocket connection created successfully$")
    name = containers.make("after-60", "exited")
    bad = [
        lambda i: json.dumps({"messageId": f"bad{i}", "payload": "not base64!"}),
        lambda i: json.dumps({"messageId": f"bad{i}", "payload": b64(b'{"type":"\xfe"}')}),
        lambda i: Broker.envelope("not json", f"bad{i}"),
        lambda i: Broker.envelope({"type": 5}, f"bad{i}"),
        lambda i: Broker.envelope({"data": {}}, f"bad{i}"),
    ]
    frames = []
    for i in range(60):
        if i % 6 == 5:
            frames.append(Broker.envelope({"type": "request:remove-program",
                                           "data": {"programId": containers.name(f"gone-{i}")}}, f"rm{i}"))
        else:
            frames.append(bad[i % len(bad)](i))
    for frame in frames:
        cloud.broker.push_raw(frame, conn)
    cloud.broker.push({"type": "request:start-program", "data": {"programId": name}}, "start", conn)
    agent.wait_for(rf"^Started program '{re.escape(name)}'\.$", timeout=90)
    wait_acks(conn, 61, timeout=10)
    assert containers.state(name) == "running"
    assert len(cloud.broker.consumers()) == 1


def test_lost_pongs_drop_the_link_and_it_reconnects(cloud, start_agent):
    online(cloud)
    agent = start_agent()
    first = wait_consumer(cloud)
    logins_before = len(cloud.requests_for(LOGIN))
    cloud.broker.withhold_pongs = True
    agent.wait_for(r"^Maximum pings of 3 lost$", timeout=20)
    cloud.broker.withhold_pongs = False
    second = wait_consumer(cloud, 2, timeout=10)
    assert agent.count(r"^Reconnecting$") >= 2
    assert second.path != first.path  # a fresh subscription name
    assert len(cloud.requests_for(LOGIN)) > logins_before
    assert first.pings >= 4


def test_pongs_keep_the_link(cloud, start_agent):
    online(cloud)
    agent = start_agent()
    conn = wait_consumer(cloud)
    # A ping goes out about every 2-4 s (the ping loop queues behind the connect
    # loop's 2 s hold); five or more without a drop show the pongs count.
    time.sleep(24)
    assert conn.pings >= 5
    assert len(cloud.broker.consumers()) == 1
    assert agent.count(r"^Maximum pings") == 0


def test_autonomous_mode_leaves_the_open_link_alone(cloud, start_agent):
    state = {"ok": True}
    cloud.set_reply("POST", LOGIN, lambda r: Reply(200, login_reply()) if state["ok"] else Reply(401, {"message": "x"}))
    agent = start_agent()
    conn = wait_consumer(cloud)
    agent.wait_for(r"^Websocket connection created successfully$")
    state["ok"] = False
    agent.wait_for(r"^Transitioning from online mode to autonomous mode\.$", timeout=15)
    time.sleep(1)
    pings = conn.pings
    cloud.broker.push({"type": "no:such-type"}, "while-away", conn)
    time.sleep(7)
    assert conn.pings == pings and conn.received == [] and not conn.closed
    state["ok"] = True
    agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", count=2, timeout=15)
    wait_acks(conn, 1)
    assert json.loads(conn.received[0])["messageId"] == "while-away"
    assert len(cloud.broker.consumers()) == 1


def test_burst_of_commands_in_order_on_one_link(cloud, start_agent):
    online(cloud)
    agent = start_agent()
    conn = wait_consumer(cloud)
    agent.wait_for(r"^Websocket connection created successfully$")
    # Let pings and pongs run for a while first: a command must still be
    # handled within one turn afterwards.
    time.sleep(20)
    t0 = time.time()
    cloud.broker.push({"type": "no:such-type"}, "late", conn)
    wait_acks(conn, 1, timeout=5)
    assert time.time() - t0 < 3.5
    # A burst is carried out in order, one command a turn, so the probe and
    # the pings get their turns in between.
    pings = conn.pings
    for i in range(8):
        cloud.broker.push({"type": "no:such-type"}, f"b{i}", conn)
    wait_acks(conn, 9, timeout=40)
    assert [json.loads(t)["messageId"] for t in conn.received[1:]] == [f"b{i}" for i in range(8)]
    gaps = [b - a for a, b in zip(conn.received_at[1:], conn.received_at[2:])]
    assert all(g > 1.0 for g in gaps), gaps
    assert conn.pings > pings
    assert len(cloud.broker.consumers()) == 1
    assert agent.count(r"^Maximum pings") == 0


def test_deeply_nested_json_is_refused_and_the_agent_lives_on(cloud, start_agent):
    online(cloud)
    agent = start_agent()
    conn = wait_consumer(cloud)
    agent.wait_for(r"^Websocket connection created successfully$")
    for i, depth in enumerate((1000, 100_000)):
        command = '{"type":"request:none","data":' + "[" * depth + "]" * depth + "}"
        cloud.broker.push(command, f"deep{depth}", conn)
        wait_acks(conn, i + 1, timeout=15)
        assert agent.count(r"^A malformed message arrived\.$") == i + 1
    # An envelope nested as deeply is no envelope.
    cloud.broker.push_raw('{"messageId":"deep-envelope","payload":' + "[" * 100_000 + "]" * 100_000 + "}", conn)
    agent.wait_for(r"^Unable to decode JSON$", timeout=15)
    cloud.broker.push({"type": "no:such-type"}, "after", conn)
    wait_acks(conn, 3, timeout=15)
    assert [json.loads(t)["messageId"] for t in conn.received] == ["deep1000", "deep100000", "after"]
    assert agent.proc.poll() is None


def padded_envelope(command, message_id: str, size: int) -> str:
    """An envelope of exactly `size` bytes; the broker's other members are ignored."""
    env = json.loads(Broker.envelope(command, message_id))
    env["pad"] = ""
    env["pad"] = "p" * (size - len(json.dumps(env)))
    text = json.dumps(env)
    assert len(text) == size
    return text


def test_message_limit_of_one_mebibyte_ends_the_connection(cloud, start_agent):
    online(cloud)
    agent = start_agent()
    first = wait_consumer(cloud)
    agent.wait_for(r"^Websocket connection created successfully$")
    cloud.broker.push_raw(padded_envelope({"type": "no:such-type"}, "fits", 1 << 20), first)
    wait_acks(first, 1, timeout=15)
    cloud.broker.push_raw(padded_envelope({"type": "no:such-type"}, "too-long", (1 << 20) + 1), first)
    agent.wait_for(r"^Dropping the command and control connection: a message was longer than 1048576 bytes$",
                   timeout=15)
    second = wait_consumer(cloud, 2, timeout=20)
    cloud.broker.push({"type": "no:such-type"}, "after", second)
    wait_acks(second, 1, timeout=15)
    assert [json.loads(t)["messageId"] for t in first.received] == ["fits"]
    assert agent.count(r"^Dropping the command and control connection") == 1
    assert agent.proc.poll() is None
