"""Faults injected against the real agent and the real engine: the agent
killed with SIGKILL, the engine dropping away and coming back, the broker
cutting every connection, the cloud answering 500, a full disk. Each case
asserts that nothing is lost: every log line arrives at least once, a
deployment leaves the old program or the complete new one, a stored file is
the old one or the new one.

The engine is never restarted for real (other runs share it): a stand-in
socket in front of it cuts every connection and refuses new ones for a while.
The agent follows container logs on /var/run/docker.sock whatever DOCKER_HOST
says, so the stand-in is bound over that path in a mount namespace of the
agent's own; the small file systems of the full-disk cases live in such a
namespace too, and the test reaches them through /proc/<pid>/root."""

import asyncio
import errno
import json
import os
import random
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest
from aiohttp import web as aioweb

from agent_proc import DEFAULT_CONFIG, Agent, write_config
from fakecloud import Reply, login_reply
from fakecloud.builds import Builds
from fakeengine import FakeEngine
from test_deploy import bundle
from test_program_logs import DEBUG, assert_complete, channel, numbers, printed, printer, wait_until
from web_client import LOGO, png, request, wait_listening

LOGIN = "/agent/authenticate"
PROGRAMS = "/agent/authenticated/programs"
REPORT = "/agent/authenticated/programs/report-status"
GRANTS = "/agent/authenticated/web-socket-channels"
REAL_ENGINE = "/var/run/docker.sock"
IMAGE = "zembrik-test/busybox:latest"


def docker(*args, check=True):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check, timeout=60)


# ---- the rig: an agent in a mount namespace of its own ----------------------

@pytest.fixture
def isolated_agent(agent_binary, test_ca, tmp_path):
    """isolated_agent(setup, env=..., workdir=...) runs the agent after the
    shell lines `setup` (run in its working directory, in a private mount
    namespace); agent.inside(path) is a path of its working directory as the
    agent sees it."""
    _, ca_file = test_ca
    started = []

    def start(setup=(), env=None, workdir=None):
        wd = workdir or tmp_path / f"agent{len(started)}"
        wd.mkdir(parents=True, exist_ok=True)
        if not (wd / "config" / "default.yml").exists():
            write_config(wd, DEFAULT_CONFIG)
        script = tmp_path / f"setup{len(started)}.sh"
        script.write_text("#!/bin/sh\nset -e\n" + "\n".join(setup) + f'\nexec "{agent_binary}" "$@"\n')
        script.chmod(0o755)
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": str(ca_file), "HOME": str(wd)}
        e.update(env or {})
        a = Agent(shutil.which("unshare"), wd, e, ("--mount", "--propagation", "private", str(script), "start"))
        a.inside = lambda rel, a=a: Path(f"/proc/{a.proc.pid}/root") / wd.relative_to("/") / rel
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


def tmpfs(directory: str, size: str) -> list:
    return [f'mkdir -p "{directory}"', f'mount -t tmpfs -o size={size},mode=0755 zbk-full "{directory}"']


def fill(directory: Path) -> Path:
    """Fills the file system of `directory` to the last byte; returns the
    filler file, whose removal frees the space again."""
    filler = directory / "zz-filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            block = b"\0" * size
            while True:
                try:
                    os.write(fd, block)
                except OSError as e:
                    assert e.errno == errno.ENOSPC, e
                    break
    finally:
        os.close(fd)
    return filler


class EngineStandIn:
    """A Unix socket that passes every byte on to the real engine, until
    `outage()`: then it cuts every open connection at once and closes each new
    one unanswered, as an engine does while it restarts, until `back()`. The
    socket file itself stays, so a bind mount of it stays valid."""

    def __init__(self, path: str):
        self.path = path
        self.down = False
        self.refused = 0
        self.cut = 0
        self._open = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    def start(self):
        self._thread.start()
        self._call(self._start())

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    async def _start(self):
        self._server = await asyncio.start_unix_server(self._serve, path=self.path)

    async def _serve(self, reader, writer):
        if self.down:
            self.refused += 1
            writer.transport.abort()
            return
        try:
            up_reader, up_writer = await asyncio.open_unix_connection(REAL_ENGINE)
        except OSError:
            writer.transport.abort()
            return
        pair = (writer, up_writer)
        self._open.add(pair)

        async def pipe(src, dst):
            try:
                while chunk := await src.read(65536):
                    dst.write(chunk)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                dst.transport.abort()

        try:
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        finally:
            self._open.discard(pair)

    def outage(self):
        async def cut():
            self.down = True
            self.cut += len(self._open)
            for a, b in list(self._open):
                a.transport.abort()
                b.transport.abort()
        self._call(cut())

    def back(self):
        async def up():
            self.down = False
        self._call(up())

    def stop(self):
        async def close():
            self._server.close()
            for a, b in list(self._open):
                a.transport.abort()
                b.transport.abort()
        self._call(close())
        self._loop.call_soon_threadsafe(self._loop.stop)


class HoldingEngine(FakeEngine):
    """The test rig's engine (labels, faked pull and start) that can also
    hold requests whose path matches `hold` until `release()`."""

    def __init__(self, path):
        super().__init__(path)
        self.hold = None
        self.held = 0
        self._released = None

    async def _before(self, method, path):
        if self.hold and re.search(self.hold, path):
            if self._released is None:
                self._released = asyncio.Event()
            self.held += 1
            await self._released.wait()

    def release(self):
        self.hold = None
        if self._released is not None:
            self._loop.call_soon_threadsafe(self._released.set)


def online(cloud, programs=(), grants=()):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": [{"id": p, "name": p, "hardRealtime": False}
                                                              for p in programs]}))
    cloud.set_reply("GET", GRANTS, Reply(200, [cloud.log_channels.grant(p) for p in grants]))


def highest(cloud, name) -> int:
    return max(numbers(cloud.log_channels.bodies(channel(name))), default=0)


def all_lines_arrive(cloud, names, agent, margin=20, timeout=60):
    """Every program's lines up to what it has printed now plus `margin`
    arrive, each at least once, first arrivals in order."""
    targets = {n: printed(n) + margin for n in names}
    for n, upto in targets.items():
        wait_until(lambda: highest(cloud, n) >= upto, timeout, f"line {upto} of {n}", agent)
        assert_complete(numbers(cloud.log_channels.bodies(channel(n))), upto)


# ---- kill -9 ------------------------------------------------------------------

def test_every_line_arrives_across_repeated_kill_9(cloud, start_agent, containers):
    """Three programs print; the agent is killed three times at random
    moments, mid-batch as often as not, and started again each time."""
    names = [containers.make(f"k{i}", "running", cmd=printer(0, "0.02")) for i in range(3)]
    online(cloud, names, names)
    agent = start_agent(env=DEBUG)
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    for _ in range(3):
        wait_until(lambda: all(highest(cloud, n) > 0 for n in names), 40, "lines of every program", agent)
        time.sleep(rng.uniform(0.5, 3))
        agent.stop()
        agent = start_agent(env=DEBUG, workdir=agent.workdir)
    agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
    time.sleep(1)
    all_lines_arrive(cloud, names, agent)
    print(f"kill moments from seed {seed}")


def tree(d: Path) -> dict:
    return {str(p.relative_to(d)): p.read_bytes() for p in sorted(d.rglob("*")) if p.is_file()}


OLD_CODE = {"init.py": b"print('old')\n", "lib/old.py": b"OLD = 1\n"}
# Enough files that unpacking them takes a while.
NEW_CODE = {"init.py": b"print('new')\n", **{f"lib/m{i}/f{j}.py": os.urandom(700).hex().encode()
                                             for i in range(40) for j in range(40)}}


def advise(program_id, url, build_id):
    return {"type": "deploy:advise", "data": {
        "deviceName": "Line 3", "buildId": build_id,
        "registry": {"host": "", "username": "u", "password": "p"},
        "program": {"id": program_id, "name": "Counter", "bundleUrl": url, "imageName": IMAGE},
        "accessibility": {"isVisibleOnDeviceAppScreen": False}}}


@pytest.fixture
def holding_engine(tmp_path):
    e = HoldingEngine(str(tmp_path / "engine.sock"))
    e.fake_pull = e.fake_start = True
    e.start()
    yield e
    e.release()
    e.stop()


@pytest.fixture
def old_program(containers, test_image):
    """old_program(workdir) gives a program with its code in the agent's
    program directory and its running container mounting it."""
    made = []

    def make(workdir: Path):
        pid = containers.name("deployed")
        code = workdir / "state" / "programs" / pid
        for name, data in OLD_CODE.items():
            (code / name).parent.mkdir(parents=True, exist_ok=True)
            (code / name).write_bytes(data)
        docker("rm", "-f", pid, check=False)
        docker("run", "-d", "--name", pid, "--label", "zembrik-test=1", "-v", f"{code}:/usr/src/app:ro", test_image,
               "sleep", "3600")
        made.append(pid)
        return pid, code, docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()

    yield make
    for pid in made:
        docker("rm", "-f", pid, check=False)


def kill_while_downloading(cloud, builds, engine, agent, code):
    # The bundle's reply stalls halfway.
    cloud.wait_for_requests("/bundles/new.zip", timeout=30)


def kill_while_unpacking(cloud, builds, engine, agent, code):
    staging = code.parent / f".{code.name}.staging"
    deadline = time.time() + 30
    while not (staging / "lib").exists():  # a tight loop: unpacking takes a moment only
        assert time.time() < deadline and not builds.statuses("b-1"), "the unpacking never began"
        time.sleep(0.001)


def kill_while_pulling(cloud, builds, engine, agent, code):
    # The engine holds the pull; the bundle is unpacked meanwhile.
    wait_until(lambda: engine.held, 30, "the image pull", agent)
    agent.wait_for(r"^File extraction complete for program ", timeout=30)


def kill_in_the_removal_pause(cloud, builds, engine, agent, code):
    agent.wait_for(r"^Mandatory sleep of 8 seconds$", timeout=30)


def kill_while_creating(cloud, builds, engine, agent, code):
    wait_until(lambda: engine.held, 30, "the container creation", agent)


HELD = {kill_while_pulling: r"/images/create$", kill_while_creating: r"/containers/create$"}


@pytest.mark.parametrize("moment", [kill_while_downloading, kill_while_unpacking, kill_while_pulling,
                                    kill_in_the_removal_pause, kill_while_creating],
                         ids=["downloading", "unpacking", "pulling", "removal-pause", "creating"])
def test_kill_9_during_a_deployment_leaves_each_container_its_own_code(moment, cloud, start_agent, link_up,
                                                                        holding_engine, old_program, tmp_path):
    """Killed at each step of a deployment, the agent leaves the old code
    under the old container, or the new code with no container: whenever the
    engine starts a container again (restart policy "always": a reboot does
    it), it mounts the program's directory afresh. A restart leaves no staging
    or download behind, and the deployment then goes through."""
    online(cloud)
    builds = Builds(cloud)
    workdir = tmp_path / "agent"
    pid, code, old_id = old_program(workdir)
    env = {"DOCKER_HOST": holding_engine.docker_host}
    agent = link_up(start_agent(env=env, workdir=workdir))
    data = bundle(NEW_CODE)
    url = builds.serve_bundle("new.zip", data)
    if moment is kill_while_downloading:
        cloud.set_reply("GET", "/bundles/new.zip", Reply(200, data, body_delay=30, content_type="application/zip"))
    holding_engine.hold = HELD.get(moment)
    cloud.broker.push(advise(pid, url, "b-1"), "deploy-1")
    moment(cloud, builds, holding_engine, agent, code)
    agent.stop()

    now = tree(code)
    found = docker("inspect", "-f", "{{.Id}}", pid, check=False)
    if found.returncode == 0:
        assert found.stdout.strip() == old_id
        assert now == OLD_CODE, (f"the old container would start again on {len(now)} files of the new code"
                                 if now == NEW_CODE else sorted(set(now) ^ set(OLD_CODE))[:10])
    else:
        assert now == NEW_CODE, sorted(set(now) ^ set(NEW_CODE))[:10]
    print(f"killed {moment.__name__}: {'new' if now == NEW_CODE else 'old'} code, "
          f"{'the old' if found.returncode == 0 else 'no'} container")

    agent = link_up(start_agent(env=env, workdir=workdir))
    leftovers = sorted(p.name for p in code.parent.iterdir() if p.name.startswith("."))
    assert leftovers == [], f"staging or download left after the restart: {leftovers}"

    # The command is not delivered again: the deployment is sent anew.
    holding_engine.release()
    builds.serve_bundle("new.zip", data)
    cloud.broker.push(advise(pid, url, "b-2"), "deploy-2")
    assert builds.wait_status("b-2", timeout=60) == ["completed"], agent.text()[-4000:]
    assert tree(code) == NEW_CODE
    [binds] = [b["HostConfig"]["Binds"] for b in holding_engine.created_bodies()][-1:]
    assert len(binds) == 1 and binds[0].endswith(f"/programs/{pid}:/usr/src/app:rw"), binds
    assert docker("inspect", "-f", "{{.Id}}", pid).stdout.strip() != old_id
    leftovers = sorted(p.name for p in code.parent.iterdir() if p.name.startswith("."))
    assert leftovers == [], leftovers


def test_a_removal_whose_reply_is_lost_gives_the_new_container_the_new_code(cloud, start_agent, link_up,
                                                                           holding_engine, old_program, tmp_path):
    """The engine removes the old container, but its reply never reaches the
    agent: the container is gone all the same, so the new one must mount the
    new code, not the old."""
    online(cloud)
    builds = Builds(cloud)
    workdir = tmp_path / "agent"
    pid, code, old_id = old_program(workdir)
    holding_engine.lose_remove_reply = True
    agent = link_up(start_agent(env={"DOCKER_HOST": holding_engine.docker_host}, workdir=workdir))
    url = builds.serve_bundle("new.zip", bundle(NEW_CODE))
    cloud.broker.push(advise(pid, url, "b-lost"), "deploy-lost")
    assert builds.wait_status("b-lost", timeout=60) == ["completed"], agent.text()[-4000:]
    agent.wait_for(r"^Failed to remove container " + pid)
    assert tree(code) == NEW_CODE, f"the new container mounts {sorted(tree(code))[:5]}"
    assert docker("inspect", "-f", "{{.Id}}", pid).stdout.strip() != old_id
    assert sorted(p.name for p in code.parent.iterdir() if p.name.startswith(".")) == []


def test_a_removal_the_agent_cannot_confirm_creates_no_container(cloud, start_agent, link_up, holding_engine,
                                                                  old_program, tmp_path):
    """The engine neither answers the removal nor has finished it when the
    agent looks again, but finishes it just before a create: a create then
    would give the new image the old code. The deployment stops instead; the
    old container keeps its own code."""
    online(cloud)
    builds = Builds(cloud)
    workdir = tmp_path / "agent"
    pid, code, old_id = old_program(workdir)
    holding_engine.finish_remove_at_create = True
    agent = link_up(start_agent(env={"DOCKER_HOST": holding_engine.docker_host}, workdir=workdir))
    url = builds.serve_bundle("new.zip", bundle(NEW_CODE))
    cloud.broker.push(advise(pid, url, "b-unsure"), "deploy-unsure")
    assert builds.wait_status("b-unsure", timeout=60) == ["failed"], agent.text()[-4000:]
    assert builds.lines("b-unsure")[-1] == ("error", "Deployment failed. Could not create or start the program's container.")
    assert holding_engine.created_bodies() == [], "a container was created"
    assert docker("inspect", "-f", "{{.Id}}", pid).stdout.strip() == old_id
    assert tree(code) == OLD_CODE
    assert sorted(p.name for p in code.parent.iterdir() if p.name.startswith(".")) == []


# ---- the engine goes away and comes back ------------------------------------

def test_every_line_arrives_across_an_engine_outage(cloud, isolated_agent, containers, tmp_path):
    standin = EngineStandIn(str(tmp_path / "engine.sock"))
    standin.start()
    try:
        names = [containers.make(f"e{i}", "running", cmd=printer(0, "0.02")) for i in range(2)]
        online(cloud, names, names)
        agent = isolated_agent([f'mount --bind "{standin.path}" {REAL_ENGINE}'],
                               env={**DEBUG, "DOCKER_HOST": f"unix://{standin.path}"})
        wait_until(lambda: all(highest(cloud, n) >= 20 for n in names), 40, "the first lines", agent)
        standin.outage()
        time.sleep(8)
        refused = standin.refused
        standin.back()
        # Both log streams went through the stand-in, and the agent knocked
        # while it was away.
        assert standin.cut >= len(names) and refused > 0, (standin.cut, refused)
        t_back = time.time()
        all_lines_arrive(cloud, names, agent)
        # The program-state report sees both programs running again.
        def reported():
            for r in cloud.requests_for(REPORT):
                if r.at > t_back:
                    states = {p["id"]: p["state"] for p in r.json()["programs"]}
                    if all(states.get(n) == "running" for n in names):
                        return True
            return False
        wait_until(reported, 20, "a report with both programs running", agent)
    finally:
        standin.stop()


# ---- the broker drops every connection --------------------------------------

@pytest.fixture
def tunnel_target(cloud):
    async def start():
        app = aioweb.Application()
        app.router.add_get("/ok", lambda r: aioweb.Response(text="ok"))
        runner = aioweb.AppRunner(app, access_log=None)
        await runner.setup()
        site = aioweb.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        return runner, site._server.sockets[0].getsockname()[1]

    runner, port = cloud.call(start())
    yield f"http://127.0.0.1:{port}"
    cloud.call(runner.cleanup())


def test_everything_comes_back_after_the_broker_drops_every_connection(cloud, start_agent, containers, link_up,
                                                                       tunnel_target):
    name = containers.make("b", "running", cmd=printer(0, "0.02"))
    online(cloud, [name], [name])
    agent = link_up(start_agent(env=DEBUG))
    cloud.tunnel.wait_live("consumer")
    wait_until(lambda: highest(cloud, name) >= 20, 40, "the first lines", agent)
    for _ in range(3):
        cloud.broker.drop_all()
        for kind in ("consumer", "producer"):
            if cloud.tunnel.live(kind):
                cloud.tunnel.drop(kind)
        cloud.log_channels.drop(channel(name))
        time.sleep(3)
    link_up(agent, limit=30)
    cloud.broker.push({"type": "request:program-overview"}, "after-drops")
    wait_until(lambda: any(isinstance(a, dict) and a.get("messageId") == "after-drops" for a in cloud.broker.acks()),
               20, "the acknowledgment of a command sent after the drops", agent)
    consumers = len(cloud.tunnel.of("consumer"))
    cloud.tunnel.wait_live("consumer", timeout=30, count=min(consumers, 2))
    cloud.tunnel.wait_live("producer", timeout=30)
    cloud.tunnel.send_request({"request_id": "r-after", "forward_url": tunnel_target, "method": "GET", "path": "/ok"},
                              "t-after")
    assert cloud.tunnel.wait_response("r-after", timeout=30)["status"] == 200
    all_lines_arrive(cloud, [name], agent)


# ---- the cloud answers 500 ----------------------------------------------------

def test_every_line_arrives_across_a_cloud_answering_500(cloud, start_agent, containers, link_up):
    """Every REST call answered 500 for over two minutes. Shorter would prove
    little: a resumed tail asks again from 60 s before its stored position,
    which itself lies 60 s before the last line recorded, so a loss of lines
    hides behind that resend unless the outage outlasts both."""
    name = containers.make("c", "running", cmd=printer(0, "0.1"))
    online(cloud, [name], [name])
    agent = link_up(start_agent(env=DEBUG))
    wait_until(lambda: highest(cloud, name) >= 20, 40, "the first lines", agent)
    failing = Reply(500, "down for maintenance", content_type="text/plain")
    for method, path in (("POST", LOGIN), ("GET", PROGRAMS), ("POST", REPORT), ("GET", GRANTS)):
        cloud.set_reply(method, path, failing)
    t0 = time.time()
    time.sleep(130)
    assert len([r for r in cloud.requests_for(LOGIN) if r.at > t0]) >= 20
    online(cloud, [name], [name])
    t_back = time.time()
    cloud.broker.push({"type": "request:program-overview"}, "after-500s")
    wait_until(lambda: any(isinstance(a, dict) and a.get("messageId") == "after-500s" for a in cloud.broker.acks()),
               30, "the acknowledgment of a command sent after the outage", agent)
    all_lines_arrive(cloud, [name], agent)
    wait_until(lambda: any(r.at > t_back for r in cloud.requests_for(REPORT)), 15, "a state report", agent)


# ---- a full disk --------------------------------------------------------------

def position_file(agent, name) -> Path:
    return agent.inside(f"state/programs/log_positions/{name}.json")


def test_every_line_arrives_while_positions_cannot_be_saved(cloud, isolated_agent, containers):
    """The positions live on a full file system: forwarding goes on, a
    position file is never left torn, and a restart on the full disk still
    resends from a position no later than the lines delivered."""
    name = containers.make("d", "running", cmd=printer(0, "0.02"))
    online(cloud, [name], [name])
    agent = isolated_agent(tmpfs("state", "1m"), env=DEBUG)
    wait_until(lambda: highest(cloud, name) >= 20, 40, "the first lines", agent)
    wait_until(lambda: position_file(agent, name).exists(), 10, "a position file", agent)
    fill(agent.inside("state"))
    t_full = time.time()
    while time.time() < t_full + 5:
        text = position_file(agent, name).read_bytes()
        doc = json.loads(text)  # never empty, never cut short
        assert set(doc) == {"last_position", "refresh_tailing"}, text
        time.sleep(0.05)
    at_full = highest(cloud, name)
    all_lines_arrive(cloud, [name], agent)
    assert highest(cloud, name) > at_full
    # Killed and started again with the disk still full.
    workdir = agent.workdir
    agent.stop()
    agent = isolated_agent(tmpfs("state", "1m"), env=DEBUG, workdir=workdir)
    all_lines_arrive(cloud, [name], agent)


def test_a_deployment_on_a_full_disk_fails_and_keeps_the_old_program(cloud, isolated_agent, link_up, holding_engine,
                                                                      containers):
    online(cloud)
    builds = Builds(cloud)
    env = {"DOCKER_HOST": holding_engine.docker_host}
    agent = link_up(isolated_agent(tmpfs("state", "16m"), env=env))
    pid = containers.make("full", "running")
    old_id = docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()
    code = agent.inside(f"state/programs/{pid}")
    for name, data in OLD_CODE.items():
        (code / name).parent.mkdir(parents=True, exist_ok=True)
        (code / name).write_bytes(data)
    filler = fill(agent.inside("state"))
    url = builds.serve_bundle("new.zip", bundle(NEW_CODE))
    cloud.broker.push(advise(pid, url, "b-full"), "deploy-full")
    assert builds.wait_status("b-full", timeout=60) == ["failed"]
    assert ("error", "Deployment failed. Could not perform un-bundle step successfully.") in builds.lines("b-full")
    assert tree(code) == OLD_CODE
    assert docker("inspect", "-f", "{{.Id}} {{.State.Running}}", pid).stdout.split() == [old_id, "true"]
    leftovers = [p.name for p in code.parent.iterdir() if p.name != pid and pid in p.name]
    assert leftovers == [], leftovers

    # With room again, the same deployment goes through.
    filler.unlink()
    cloud.broker.push(advise(pid, url, "b-room"), "deploy-room")
    assert builds.wait_status("b-room", timeout=60) == ["completed"], agent.text()[-4000:]
    assert tree(code) == NEW_CODE


def test_a_logo_upload_on_a_full_disk_keeps_the_stored_logo(cloud, isolated_agent):
    agent = isolated_agent(tmpfs("state", "1m"))
    wait_listening()
    first = png(16, 16, size=2000)
    assert request("PUT", LOGO, body=first).status == 200
    assets = agent.inside("state/assets")
    manifest = (assets / "assets.json").read_bytes()
    filler = fill(assets)
    second = png(32, 32, size=200_000)
    ans = request("PUT", LOGO, body=second)
    assert (ans.status, ans.body) == (500, b"Could not store the image")
    agent.wait_for(r"^Header logo upload rejected: Io\(")
    assert request("GET", LOGO).body == first
    assert (assets / "assets.json").read_bytes() == manifest
    assert sorted(p.name for p in assets.iterdir()) == ["assets.json", "header-logo.png", "zz-filler"]
    filler.unlink()
    assert request("PUT", LOGO, body=second).status == 200
    assert request("GET", LOGO).body == second
