"""The device log against text from outside: names, ids and bodies that the
cloud, a bundle or a peer sends are written with their control bytes escaped,
so that none of them writes an escape sequence or a line that reads as a
record of its own; plain values keep their texts."""

import io
import re
import time
import zipfile

from fakecloud import Reply
from fakecloud.builds import ADD_LOG, Builds
from test_deploy import deploy, docker, engine, linked, manifest, program_ids  # noqa: F401
from agent_proc import LINE_RE
from loopback_registry import free_port as dead_port
from web_client import request, wait_listening

FORGED = "2026-01-01T00:00:00Z [Zembrik Agent] ERROR: forged"
GRANTS = "/agent/authenticated/web-socket-channels"


def forging(what: str) -> str:
    """A value that, written as it came, turns the terminal red and starts a
    line that reads as an error record."""
    return f"{what}\x1b[31m\n{FORGED} {what}"


def shown(what: str) -> str:
    """The same value as the device log must show it."""
    return f"{what}\\u{{1b}}[31m\\n{FORGED} {what}"


def wait_in_log(agent, text: str, timeout: float = 60):
    """Waits for `text` anywhere in the log, whatever lines it is split into."""
    deadline = time.time() + timeout
    while text not in agent.text():
        assert time.time() < deadline, f"{text!r} not in the log within {timeout}s; log:\n{agent.text()}"
        time.sleep(0.1)


def bundle_with_entries(names) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name in names:
            z.writestr(zipfile.ZipInfo(name), b"data")
    return buf.getvalue()


def test_outside_values_cannot_forge_records(cloud, linked, engine, program_ids):
    pid = program_ids("forge")
    cloud.set_reply("GET", GRANTS, Reply(200, [dict(cloud.log_channels.grant(pid, "plain-channel"),
                                                    channelName=forging("channel"))]))
    agent = linked(programs=[{"id": pid, "name": "Forge", "hardRealtime": False}],
                   env={"LOG_FILTER_LEVEL": "debug"})
    builds = Builds(cloud)
    cloud.set_reply("POST", ADD_LOG, Reply(400, forging("body"), content_type="text/plain"))

    # A bundle entry name and an image name of a user-defined program.
    url = builds.serve_bundle("forge.zip", bundle_with_entries([forging("entry"), "../" + forging("unsafe")]))
    m = manifest("b-forge", pid, {"host": "127.0.0.1:1", "username": "u", "password": "p"}, url)
    m["program"]["imageName"] = forging("image")
    deploy(cloud, m, "forge-1")
    wait_in_log(agent, "Deployment failed. Could not perform image pull step successfully.")

    # An image reference of an external image.
    external = {
        "deploymentType": "external-container-image", "deviceName": "Line 4", "buildId": "b-forge-2",
        "program": {"id": pid, "name": "Forge", "imageName": "unused"},
        "imageSource": {"provider": "docker-hub", "registryHost": "docker.io", "repositoryPath": "x",
                        "imageTag": "x", "imageReference": forging("reference")},
        "accessibility": {"isVisibleOnDeviceAppScreen": False},
    }
    deploy(cloud, external, "forge-2")
    wait_in_log(agent, "Deployment failed. Could not perform external image pull step successfully.")

    # A tunnel request id.
    cloud.tunnel.wait_live("consumer", timeout=20)
    cloud.tunnel.wait_live("producer", timeout=20)
    request_id = forging("request")
    cloud.tunnel.send_request({"request_id": request_id, "forward_url": f"http://127.0.0.1:{dead_port()}",
                               "method": "GET", "path": "/x"}, "forge-3")
    assert cloud.tunnel.wait_response(request_id)["status"] == 502

    # A path that names no file: the record as plain as it was asked for.
    wait_listening()
    assert request("GET", "/x").status == 404
    wait_in_log(agent, "File not found: ")

    raw = agent.stderr_path.read_bytes()
    assert b"\x1b" not in raw, [line for line in raw.split(b"\n") if b"\x1b" in line]
    lines = raw.decode("utf-8").split("\n")
    assert lines[-1] == ""
    for line in lines[:-1]:
        # Every line is a record's first line, or a line of the agent's own
        # table of pings.
        assert LINE_RE.match(line) or line[:1] in ("|", "+"), line
        assert not line.startswith(FORGED), line

    row = re.compile(r"^\| " + re.escape(shown("channel")) + r" +\| +\d+ +\|$")
    deadline = time.time() + 15
    while not any(row.match(line) for line in agent.lines()):
        assert time.time() < deadline, f"no row of the forged channel in the table of pings; log:\n{agent.text()}"
        time.sleep(0.1)

    messages = agent.messages()
    expected = [
        f"Attempting to pull image: {shown('image')}",
        f"Attempting to pull image: {shown('reference')}",
        f"Skipping potentially unsafe or invalid path in zip: '../{shown('unsafe')}' for program {pid}",
        "Could not inform cloud of build log message; 400, "
        f"{shown('body')}: Received deployment request. Agent version is 1.0.26.",
        "File not found: /x",
    ]
    for text in expected:
        assert text in messages, (text, messages)
    assert any(m.startswith("Extracting file: '") and m.endswith(f"/{shown('entry')}' for program {pid}")
               for m in messages), messages
    for verb in ("forward failed for", "sending response for"):
        assert any(m.startswith(f"Tellary tunnel: {verb} {shown('request')}") for m in messages), (verb, messages)
