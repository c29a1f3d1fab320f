"""The login, its outcomes, and the online probe."""

import json
import os
import subprocess
import time

import pytest

from fakecloud import Reply, login_reply

LOGIN = "/agent/authenticate"
DEBUG = {"LOG_FILTER_LEVEL": "debug"}
KIND2 = "ZBK-E10002 - Unhandled/unknown authentication error."


def expected_device_description():
    uname_a = subprocess.run(["uname", "-a"], capture_output=True).stdout.decode()
    release = subprocess.run(["uname", "-r"], capture_output=True).stdout.decode().strip()
    try:
        with open(f"/boot/config-{release}", encoding="utf-8") as f:
            kernel = f.read()
    except OSError:
        kernel = ""
    return uname_a, kernel


def test_login_body_and_headers_are_exact(cloud, start_agent):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    start_agent(env=DEBUG)
    req = cloud.wait_for_requests(LOGIN)[0]
    uname_a, kernel = expected_device_description()
    expected = {
        "agentId": "agent-1", "agentSecret": "s3cr3t-agent-secret", "agentVersion": "1.0.26",
        "architecture": "armv7", "capabilities": [], "deviceInfo": uname_a, "kernelConfig": kernel,
        "operatingSystem": "linux", "variant": "base",
    }
    assert req.body == json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode()
    assert b'"capabilities":[]' in req.body
    names = [k for k, _ in req.raw_headers]
    assert req.header("Content-Type") == "application/json"
    assert req.header("Accept") == "application/json"
    assert "Content-Type" in names and "Accept" in names
    assert req.header("Agent-Id") is None and req.header("Agent-Secret") is None


def test_login_without_uname_still_goes_out(cloud, start_agent, tmp_path):
    empty = tmp_path / "emptybin"
    empty.mkdir()
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    agent = start_agent(env={"PATH": str(empty), **DEBUG})
    body = cloud.wait_for_requests(LOGIN)[0].json()
    assert body["deviceInfo"] == "" and body["kernelConfig"] == ""
    agent.wait_for(r"^Error fetching uname info: ")
    agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$")


@pytest.mark.parametrize(
    "reply, level, pattern",
    [
        (Reply(200, login_reply()), "INFO", r"^Transitioning from autonomous mode to online mode\.$"),
        (Reply(200, {"commandAndControlChannel": {"channel": "c", "token": "t"}}), "ERROR",
         r"^ZBK-E10002 - Unhandled/unknown authentication error\.\. Could not decode authenticate response body: .*tellaryTunnel"),
        (Reply(200, "not json"), "ERROR",
         r"^ZBK-E10002 - Unhandled/unknown authentication error\.\. Could not decode authenticate response body: "),
        (Reply(401, {"message": "Agent disabled"}), "DEBUG", r"^Error: Agent disabled$"),
        (Reply(401, "<html>"), "DEBUG", r"^Error: 401 with an undecodable body: "),
        (Reply(401, {"msg": "x"}), "DEBUG", r"^Error: 401 with an undecodable body: "),
        (Reply(500, "oops"), "DEBUG",
         r"^Error: 500, ZBK-E10002 - Unhandled/unknown authentication error\.\. Dest: https://127\.0\.0\.1:18443$"),
        (Reply(302, ""), "DEBUG", r"^Error: 302, ZBK-E10002"),
        (Reply(201, login_reply()), "DEBUG", r"^Error: 201, ZBK-E10002"),
    ],
    ids=["ok", "missing-tunnel", "not-json", "401", "401-html", "401-no-message", "500", "302", "201"],
)
def test_login_outcomes(cloud, start_agent, reply, level, pattern):
    cloud.set_reply("POST", LOGIN, reply)
    agent = start_agent(env=DEBUG)
    line = agent.wait_for(pattern)[0]
    assert (level, line) in agent.records()
    if level != "INFO":
        assert agent.count(r"^Transitioning") == 0


def test_login_reply_with_optional_terminal_tunnel(cloud, start_agent):
    reply = login_reply()
    reply["terminalTunnel"] = {"requestsToken": "a", "responsesToken": "b", "consumeWsUrl": "wss://x"}
    cloud.set_reply("POST", LOGIN, Reply(200, reply))
    start_agent().wait_for(r"^Transitioning from autonomous mode to online mode\.$")


def test_login_time_limits(cloud, start_agent):
    """A status that never comes is silent; a body that stalls is a decoding
    error. Both wait out the 30 s limit, so they share one test."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply(), body_delay=40))
    stalled_body = start_agent(env=DEBUG)
    time.sleep(1)
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply(), delay=40))
    no_status = start_agent(env=DEBUG)
    stalled_body.wait_for(r"Could not decode authenticate response body: .*", timeout=40)
    time.sleep(2)
    # Nothing about the login at all: no decoding error, no refusal, no mode change.
    assert no_status.messages("ERROR") == []
    assert [m for m in no_status.messages() if m.startswith(("Error", "Transitioning"))] == []


def test_probe_period_and_transitions(cloud, start_agent):
    state = {"ok": True}
    cloud.set_reply("POST", LOGIN, lambda r: Reply(200, login_reply()) if state["ok"] else Reply(401, {"message": "no"}))
    t0 = time.time()
    agent = start_agent()
    first = cloud.wait_for_requests(LOGIN)[0]
    assert first.at - t0 < 3, "the first login comes at once"
    agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$")
    time.sleep(9)
    state["ok"] = False
    agent.wait_for(r"^Transitioning from online mode to autonomous mode\.$", timeout=10)
    time.sleep(9)
    state["ok"] = True
    agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", count=2, timeout=10)
    time.sleep(2)
    assert agent.count(r"^Transitioning from autonomous mode to online mode\.$") == 2
    assert agent.count(r"^Transitioning from online mode to autonomous mode\.$") == 1
    # A login every 4 s: count the requests over a window, with slack (the
    # link's connect loop adds one login of its own when it connects). The
    # tunnel logs in once before each of its connection attempts.
    reqs = cloud.requests_for(LOGIN)
    span = reqs[-1].at - reqs[0].at
    tunnel_logins = len([kind for kind, _ in cloud.tunnel.attempts if kind == "consumer"])
    assert 3.0 <= span / (len(reqs) - 1 - tunnel_logins) <= 4.7, [round(r.at - t0, 2) for r in reqs]


def test_cloud_down_keeps_agent_up_and_quiet_about_secrets(cloud, start_agent):
    cloud.go_down()
    agent = start_agent(env={"LOG_FILTER_LEVEL": "trace"})
    agent.wait_for(r"^Agent version 1\.0\.26$")
    time.sleep(5)
    assert agent.proc.poll() is None
    assert agent.count(r"^Transitioning") == 0
    cloud.come_up()
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply(token="tok-SECRET-1")))
    agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", timeout=10)
    text = agent.text()
    assert "s3cr3t-agent-secret" not in text and "tok-SECRET-1" not in text


def test_missing_agent_secret_is_fatal_at_first_login(cloud, start_agent):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    agent = start_agent(config="agent_id: a\n")
    assert agent.wait_exit() == 1
    errors = [m for lv, m in agent.records() if lv == "ERROR"]
    assert errors == ["Error: ZBK-E10009 - The configuration YAML file is missing the Agent secret key."]
    assert cloud.requests_for(LOGIN) == []
