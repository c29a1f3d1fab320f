"""Program commands against the real Docker Engine, and program-state reports."""

import json
from datetime import datetime
import time

import pytest

from fakecloud import Reply, login_reply

LOGIN = "/agent/authenticate"
PROGRAMS = "/agent/authenticated/programs"
REPORT = "/agent/authenticated/programs/report-status"


@pytest.fixture
def linked(cloud, start_agent, link_up):
    """An agent that is online with its command link up."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": []}))
    cloud.set_reply("POST", REPORT, Reply(200, {}))

    def start(**kw):
        return link_up(start_agent(**kw))

    return start


def send(cloud, command, message_id):
    cloud.broker.push(command, message_id)


def test_start_and_stop_outcomes(cloud, linked, containers):
    agent = linked()
    running = containers.make("running", "running")
    exited = containers.make("exited", "exited")
    created = containers.make("created", "created")
    missing = containers.name("missing")
    containers.make("web-2", "exited")
    web = containers.name("web")

    cases = [
        ("request:start-program", {"programId": running}, rf"^Program '{running}' is already running\.$", "running"),
        ("request:start-program", {"programId": exited}, rf"^Started program '{exited}'\.$", "running"),
        ("request:start-program", [created], rf"^Started program '{created}'\.$", "running"),
        ("request:start-program", {"programId": missing}, rf"^Cannot start program '{missing}': container not found\.$", None),
        ("request:start-program", {"programId": web}, rf"^Cannot start program '{web}': container not found\.$", None),
        ("request:stop-program", {"programId": running}, rf"^Stopped program '{running}'\.$", "exited"),
        ("request:stop-program", {"programId": running}, rf"^Program '{running}' is already stopped\.$", "exited"),
        ("request:stop-program", {"programId": missing}, rf"^Cannot stop program '{missing}': container not found\.$", None),
    ]
    for i, (kind, data, line, state) in enumerate(cases):
        before = agent.count(line)
        send(cloud, {"type": kind, "data": data}, f"c{i}")
        deadline = time.time() + 30
        while agent.count(line) <= before:
            assert time.time() < deadline, f"case {i}: {line}\n{agent.text()}"
            time.sleep(0.05)
        if state:
            name = data["programId"] if isinstance(data, dict) else data[0]
            assert containers.state(name) == state, (i, name)
    # Every command was acknowledged.
    deadline = time.time() + 10
    while len(cloud.broker.acks()) < len(cases):
        assert time.time() < deadline
        time.sleep(0.05)

    # A created container counts as stopped.
    fresh = containers.make("fresh", "created")
    send(cloud, {"type": "request:stop-program", "data": {"programId": fresh}}, "c-fresh")
    agent.wait_for(rf"^Program '{fresh}' is already stopped\.$", timeout=20)


def test_start_records_the_log_position(cloud, linked, containers):
    agent = linked()
    name = containers.make("pos", "exited")
    before_us = int(time.time() * 1_000_000)
    send(cloud, {"type": "request:start-program", "data": {"programId": name}}, "p1")
    agent.wait_for(rf"^Started program '{name}'\.$", timeout=30)
    after_us = int(time.time() * 1_000_000)
    record = json.loads((agent.workdir / "state/programs/log_positions" / f"{name}.json").read_text())
    stamp = record["last_position"][name]["timestamp"]
    assert stamp.isdigit() and before_us <= int(stamp) <= after_us
    assert record["refresh_tailing"] is False


@pytest.mark.parametrize(
    "kind, data, line",
    [
        ("request:start-program", None, r"^Got an advisory to start a program but could not deserialize the request\.$"),
        ("request:start-program", {"programId": 7}, r"^Got an advisory to start a program but could not deserialize the request\.$"),
        ("request:start-program", {"programId": "../../etc"}, r"^Got an advisory to start a program but could not deserialize the request\.$"),
        ("request:stop-program", "just-text", r"^Got an advisory to stop a program but could not deserialize the request\.$"),
        ("request:stop-program", {"programId": "a/b"}, r"^Got an advisory to stop a program but could not deserialize the request\.$"),
        ("request:remove-program", {}, r"^Got an advisory to remove a docker program but could not deserialize the request\.$"),
        ("request:remove-program", {"programId": "log_positions"}, r"^Got an advisory to remove a docker program but could not deserialize the request\.$"),
    ],
)
def test_unreadable_program_commands(cloud, linked, kind, data, line):
    agent = linked()
    command = {"type": kind} if data is None else {"type": kind, "data": data}
    send(cloud, command, "u1")
    agent.wait_for(line, timeout=15)
    deadline = time.time() + 10
    while not cloud.broker.acks():
        assert time.time() < deadline
        time.sleep(0.05)


def test_remove_program(cloud, linked, containers):
    agent = linked()
    name = containers.make("rm", "running")
    missing = containers.name("rm-missing")
    send(cloud, {"type": "request:remove-program", "data": {"programId": missing}}, "r0")
    agent.wait_for(rf"^No container with name {missing} found\.$", timeout=15)
    send(cloud, {"type": "request:remove-program", "data": {"programId": name}}, "r1")
    agent.wait_for(rf"^Container with name {name} exists, starting removal\.$", timeout=15)
    agent.wait_for(r"^Mandatory sleep of 8 seconds$")
    t0 = time.time()
    agent.wait_for(rf"^Successfully removed container {name}\.$", timeout=20)
    assert time.time() - t0 > 6
    assert containers.state(name) is None
    # Each removal is acknowledged once it has run.
    deadline = time.time() + 10
    while len(cloud.broker.acks()) < 2:
        assert time.time() < deadline
        time.sleep(0.05)
    assert [a["messageId"] for a in cloud.broker.acks()] == ["r0", "r1"]


def test_state_reports(cloud, linked, containers):
    running = containers.make("app", "running")
    exited = containers.make("old", "exited")
    containers.make("unlisted", "running")
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": [
        {"id": exited, "name": "Old app"},
        {"id": "zbk-not-here", "name": "Ghost", "hardRealtime": True},
        {"id": running, "name": "App"},
    ]}))
    agent = linked()
    reports = cloud.wait_for_requests(REPORT, count=2, timeout=20)
    r = reports[-1]
    def created(name):
        text = containers.created(name)  # RFC 3339 with nanoseconds
        return int(datetime.fromisoformat(text[:19] + "+00:00").timestamp())

    expected = {"programs": [
        {"id": exited, "name": "Old app", "state": "exited", "createdAt": created(exited)},
        {"id": "zbk-not-here", "name": "Ghost", "state": "not-deployed", "createdAt": None},
        {"id": running, "name": "App", "state": "running", "createdAt": created(running)},
    ]}
    assert r.body == json.dumps(expected, separators=(",", ":")).encode()
    assert [k for k, _ in r.raw_headers if k.lower() in ("content-type", "accept", "agent-id", "agent-secret")] == [
        "Content-Type", "Accept", "Agent-Id", "Agent-Secret"]
    assert r.header("Agent-Id") == "agent-1" and r.header("Agent-Secret") == "s3cr3t-agent-secret"
    gaps = [b.at - a.at for a, b in zip(reports, reports[1:])]
    assert all(3.5 < g < 6.5 for g in gaps), gaps


def test_state_report_edge_cases(cloud, linked):
    agent = linked()
    r = cloud.wait_for_requests(REPORT, timeout=15)[0]
    assert r.body == b'{"programs":[]}'
    cloud.set_reply("POST", REPORT, Reply(201, "created-ish"))
    agent.wait_for(r"^ZBK-E10011 - Cannot notify the server of the local system state\.\. created-ish$", timeout=15)
    cloud.set_reply("GET", PROGRAMS, Reply(500, "boom"))
    agent.wait_for(r"^Could not get remote state, so didn't check local program state\.$", timeout=15)
    # The on-demand overview sends one more report, and is acknowledged.
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": []}))
    cloud.set_reply("POST", REPORT, Reply(200, {}))
    n = len(cloud.requests_for(REPORT))
    cloud.broker.push({"type": "request:program-overview", "data": "ignored"}, "ov")
    deadline = time.time() + 10
    while not cloud.broker.acks():
        assert time.time() < deadline
        time.sleep(0.05)
    assert len(cloud.requests_for(REPORT)) > n


@pytest.mark.parametrize(
    "method, path, reply, line",
    [
        ("GET", PROGRAMS, Reply(200, {"programs": []}, body_delay=600),
         r"^ZBK-E10002 - Unhandled/unknown authentication error\.\. Could not decode programs response body: "),
        ("POST", REPORT, Reply(500, "a reply that never ends", body_delay=600),
         r"^ZBK-E10011 - Cannot notify the server of the local system state\.\. Could not read the reply body: "),
    ],
    ids=["programs", "report"],
)
def test_a_cloud_reply_that_stalls_mid_body_is_given_up(cloud, linked, method, path, reply, line):
    """A peer that sends half a reply and then nothing: the call ends at its
    60 s limit, and the link's reader, which runs the on-demand report, goes
    on with the next command."""
    agent = linked()
    cloud.set_reply(method, path, reply)
    t0 = time.time()
    cloud.broker.push({"type": "request:program-overview"}, "ov")
    deadline = t0 + 90
    while not cloud.broker.acks():
        assert time.time() < deadline, agent.text()
        time.sleep(0.2)
    assert 55 < time.time() - t0, "the reply was not stalled"
    assert agent.count(line) >= 1, agent.text()
    cloud.broker.push({"type": "no:such-type"}, "next")
    deadline = time.time() + 10
    while len(cloud.broker.acks()) < 2:
        assert time.time() < deadline
        time.sleep(0.05)
    assert agent.proc.poll() is None
