"""Deployments of user-defined programs: the "deploy:advise" command end to
end, the build-log lines of each path and the container the agent creates.

The pulls go through the real engine to Debian's docker-registry on loopback
with an htpasswd user. The engine connects to it from the host's network, so
when these tests run in a private network namespace the registry must be
started outside it and named in ZEMBRIK_TEST_REGISTRY (host:port); otherwise
the tests start one themselves on a free port."""

import io
import json
import os
import struct
import subprocess
import time
import zipfile
import zlib
from pathlib import Path

import pytest

from fakecloud import Reply, login_reply
from fakecloud.builds import Builds
from fakeengine import FakeEngine
from loopback_registry import named_or_running_registry

REPO = Path(__file__).resolve().parents[2]
LOGIN = "/agent/authenticate"
PROGRAMS = "/agent/authenticated/programs"
REPORT = "/agent/authenticated/programs/report-status"
IMAGE_NAME = "zembrik/busybox:1.0"
GREETING = ("info", "Received deployment request. Agent version is 1.0.26.")
PULLING = ("info", "Pulling down image from Zembrik's servers. This may take some time depending on their size.")
STOPPING = ("info", "Stopping existing program, if required.")
UNBUNDLE_FAILED = ("error", "Deployment failed. Could not perform un-bundle step successfully.")
PULL_FAILED = ("error", "Deployment failed. Could not perform image pull step successfully.")
CONTAINER_FAILED = ("error", "Deployment failed. Could not create or start the program's container.")


def docker(*args, check=True):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check)


@pytest.fixture(scope="module")
def registry(test_image):
    with named_or_running_registry("ZEMBRIK_TEST_REGISTRY", "zbk-registry-") as host:
        yield host


@pytest.fixture
def engine(tmp_path):
    e = FakeEngine(str(tmp_path / "engine.sock"))
    e.start()
    yield e
    e.stop()


@pytest.fixture
def program_ids():
    """Program ids unique to this run; their containers are removed at the end."""
    made = []

    def make(suffix):
        pid = f"zbk-e2e-{os.getpid()}-{suffix}"
        docker("rm", "-f", pid, check=False)
        made.append(pid)
        return pid

    yield make
    for pid in made:
        docker("rm", "-f", pid, check=False)


def bundle(files: dict) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def _local(name: bytes, data: bytes) -> bytes:
    return struct.pack("<IHHHIIIIHH", 0x04034B50, 20, 0x800, 0, 0x5A210000, zlib.crc32(data), len(data), len(data),
                       len(name), 0) + name + data


def _record(name: bytes, data: bytes, offset: int, extra: bytes = b"") -> bytes:
    return struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 0x0314, 20, 0x800, 0, 0x5A210000, zlib.crc32(data), len(data),
                       len(data), len(name), len(extra), 0, 0, 0, 0o100644 << 16, offset) + name + extra


def _end(count: int, size: int, offset: int, comment: bytes = b"", comment_length=None) -> bytes:
    length = len(comment) if comment_length is None else comment_length
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, length) + comment


def two_readings(shape: str) -> bytes:
    """Three stored entries, é1.txt "one", é2.txt "two" and é3.txt "three",
    and records that read one way list é1.txt and é2.txt, read another way
    é2.txt and é3.txt at other offsets (Python's zipfile and libarchive take
    the latter): an agent that took names one way and data the other wrote
    é1.txt with the bytes of é2.txt."""
    names = ["é1.txt".encode(), "é2.txt".encode(), "é3.txt".encode()]
    contents = [b"one", b"two", b"three"]
    out, at = bytearray(b"#" * 400), []
    for name, data in zip(names, contents):
        at.append(len(out))
        out += _local(name, data)
    listed = _record(names[0], contents[0], at[0]) + _record(names[1], contents[1], at[1])
    a = len(out)
    if shape == "declared directory offset":
        # The directory that ends where the end record begins is another one,
        # its offsets shifted by the distance between the two.
        shift = len(listed) + 4
        other = _record(names[1], contents[1], at[1] - shift) + _record(names[2], contents[2], at[2] - shift)
        return bytes(out + listed + b"JUNK" + other + _end(2, len(listed), a))
    other = _record(names[1], contents[1], at[1]) + _record(names[2], contents[2], at[2])
    if shape == "zip64 end records":
        b = a + len(listed) + 4
        end64 = b + len(other)
        zip64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 2, 2, len(other), b)
        zip64 += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        return bytes(out + listed + b"JUNK" + other + zip64 + _end(2, len(listed), a))
    if shape == "end record in the comment":
        real_end = a + len(listed) + 4
        comment = other + _end(2, len(other), real_end + 22, comment_length=1000)
        return bytes(out + listed + b"JUNK" + _end(2, len(listed), a, comment))
    raise ValueError(shape)


def manifest(build_id, program_id, registry=None, bundle_url=None, env=None, device_name="Line 3"):
    m = {
        "deviceName": device_name,
        "buildId": build_id,
        "program": {"id": program_id, "name": "Counter", "imageName": IMAGE_NAME},
        "accessibility": {"isVisibleOnDeviceAppScreen": False},
    }
    if registry is not None:
        m["registry"] = registry
    if bundle_url is not None:
        m["program"]["bundleUrl"] = bundle_url
    if env is not None:
        m["program"]["environmentVariables"] = env
    return m


def registry_of(host, password="pass"):
    return {"host": host, "username": "user", "password": password}


@pytest.fixture
def linked(cloud, start_agent, engine, link_up):
    """An online agent with its command link up, using the test engine."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))

    def start(programs=(), **kw):
        cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": list(programs)}))
        env = {"DOCKER_HOST": engine.docker_host}
        env.update(kw.pop("env", {}))
        return link_up(start_agent(env=env, **kw))

    return start


def deploy(cloud, m, message_id):
    cloud.broker.push({"type": "deploy:advise", "data": m}, message_id)


def tree(d: Path) -> dict:
    return {str(p.relative_to(d)): (p.read_bytes() if p.is_file() else None) for p in sorted(d.rglob("*"))}


def test_success_path_replaces_the_old_program(cloud, linked, engine, registry, program_ids, test_image):
    """Against the test engine, which fakes only the start: the whole road from
    the command to "Done." and the completed status."""
    engine.fake_start = True
    pid = program_ids("ok")
    # An old program: its container and its code.
    docker("create", "--name", pid, "--label", "zembrik-test=1", test_image, "sleep", "3600")
    docker("start", pid)
    old_id = docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()
    agent = linked(programs=[{"id": pid, "name": "Counter", "hardRealtime": False}])
    program_dir = agent.workdir / "state" / "programs" / pid
    (program_dir / "stale").mkdir(parents=True)
    (program_dir / "stale" / "old.py").write_text("old")

    builds = Builds(cloud)
    # A rejected completed status is only logged.
    cloud.set_reply("POST", "/agent/authenticated/builds/set-status/completed", Reply(500, "oops", content_type="text/plain"))
    url = builds.serve_bundle("app.zip", bundle({"init.py": "print('hi')\n", "lib/util.py": "X = 1\n"}))
    m = manifest("b-ok", pid, registry_of(registry), url + "?X-Amz-Signature=topsecret", env={"MODE": "test"})
    deploy(cloud, m, "d-ok")
    assert builds.wait_status("b-ok", timeout=90) == ["completed"], agent.text()

    lines = builds.lines("b-ok")
    new_id = docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()
    assert lines == [GREETING, PULLING, STOPPING, ("info", f"Starting container {new_id} on device."),
                     ("info", "Done.")], lines
    assert new_id and new_id != old_id
    assert tree(program_dir) == {"init.py": b"print('hi')\n", "lib": None, "lib/util.py": b"X = 1\n"}
    assert not list(program_dir.parent.glob(".*")), "staging or download left behind"
    assert "device_name" in (agent.workdir / "config" / "default.yml").read_text()
    assert "Line 3" in (agent.workdir / "config" / "default.yml").read_text()
    assert "topsecret" not in agent.text()
    agent.wait_for(r"^Container started successfully\.$")
    agent.wait_for(r"^Could not inform cloud of build deployment completion; 500, oops\.$")
    # Acknowledged on the link.
    deadline = time.time() + 10
    while {"ack": True, "messageId": "d-ok"} not in cloud.broker.acks():
        assert time.time() < deadline
        time.sleep(0.05)


def unusual_bundle() -> bytes:
    """Read one way only, though no common writer makes it quite like this:
    accented names, entries whose Unix modes give other file types than a
    plain file (a character device, a directory without its "/", a socket, a
    FIFO, an undefined type), local sizes in zip64 fields, a comment, and
    zip64 end records that agree with an end record that needs none (zip
    reading from a pipe writes these)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("init.py", "print('hi')\n")
        z.writestr("données/café.py", "X = 'é'\n")
        for name, mode in [("node", 0o020644), ("folder", 0o040755), ("socket", 0o140644), ("fifo", 0o010644),
                           ("type-7", 0o070644)]:
            info = zipfile.ZipInfo(f"special/{name}")
            info.external_attr = mode << 16
            z.writestr(info, f"{name}: ".encode() + bytes(range(70)))
        with z.open("big.bin", "w", force_zip64=True) as w:
            w.write(os.urandom(100000))
        z.comment = b"made by hand"
    data = buf.getvalue()
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[end + 10:end + 20])
    zip64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset)
    zip64 += struct.pack("<IIQI", 0x07064B50, 0, end, 1)
    return data[:end] + zip64 + data[end:]


def test_a_bundle_unpacks_as_zipfile_reads_it(cloud, linked, engine, registry, program_ids):
    """Every file holds what Python's zipfile reads for its name, whatever
    type its entry's mode gives, and nothing else is there."""
    engine.fake_start = True
    pid = program_ids("zipfile")
    agent = linked(programs=[{"id": pid, "name": "Counter", "hardRealtime": False}])
    data = unusual_bundle()
    builds = Builds(cloud)
    url = builds.serve_bundle("unusual.zip", data)
    deploy(cloud, manifest("b-zipfile", pid, registry_of(registry), url), "d-zipfile")
    assert builds.wait_status("b-zipfile", timeout=90) == ["completed"], agent.text()

    program_dir = agent.workdir / "state" / "programs" / pid
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        expected = {i.filename: z.read(i) for i in z.infolist()}
    files = {k: v for k, v in tree(program_dir).items() if v is not None}
    assert files == expected
    assert files["special/folder"].startswith(b"folder: ")


def test_created_container_on_the_real_engine(cloud, linked, engine, registry, program_ids):
    """The real engine creates the container; it cannot start a privileged
    one here, so the start fails and the build is marked failed."""
    pid = program_ids("real")
    agent = linked(programs=[{"id": pid, "name": "Counter", "hardRealtime": True}])
    builds = Builds(cloud)
    url = builds.serve_bundle("real.zip", bundle({"init.py": "print('hi')\n"}))
    m = manifest("b-real", pid, registry_of(registry), url, env={"A": "1", "B": "x=y"})
    m["accessibility"] = {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://dev:8080"}
    deploy(cloud, m, "d-real")
    assert builds.wait_status("b-real", timeout=90) == ["failed"], agent.text()
    lines = builds.lines("b-real")
    assert lines[:3] == [GREETING, PULLING, STOPPING]
    assert lines[3][1].startswith("Starting container ")
    assert lines[4:] == [CONTAINER_FAILED]
    agent.wait_for(r"^Failed to start container: ")

    info = json.loads(docker("inspect", pid).stdout)[0]
    host = info["HostConfig"]
    assert host["Privileged"] is True
    assert host["NetworkMode"] == "host"
    assert host["RestartPolicy"] == {"Name": "always", "MaximumRetryCount": 0}
    program_dir = (agent.workdir / "state" / "programs" / pid).resolve()
    assert host["Binds"] == [f"{program_dir}:/usr/src/app:rw"]
    labels = info["Config"]["Labels"]
    assert {k: v for k, v in labels.items() if k.startswith("zbk.")} == {
        "zbk.app.isVisible": "true", "zbk.app.appUrl": "http://dev:8080", "zbk.app.appIcon": "none",
        "zbk.app.appName": "Counter"}
    assert "A=1" in info["Config"]["Env"] and "B=x=y" in info["Config"]["Env"]
    # The members in their order, as they reached the engine.
    sent = engine.created_bodies()[-1]
    assert list(sent) == ["Env", "Cmd", "Image", "Labels", "HostConfig"]
    assert list(sent["HostConfig"]) == ["Binds", "NetworkMode", "RestartPolicy", "Privileged"]
    assert list(sent["HostConfig"]["RestartPolicy"]) == ["Name", "MaximumRetryCount"]
    assert info["Config"]["Image"] == f"{registry}/{IMAGE_NAME}"
    # Hard real time: the command of the device-program list's entry.
    assert info["Config"]["Cmd"] == ["chrt", "-r", "99", "python", "-u", "./init.py"]


def test_no_command_without_hard_real_time(cloud, linked, engine, registry, program_ids):
    engine.refuse_create = True
    pid = program_ids("cmd")
    # Listed twice: the last entry decides.
    agent = linked(programs=[{"id": pid, "name": "C", "hardRealtime": True}, {"id": pid, "name": "C", "hardRealtime": False}])
    builds = Builds(cloud)
    url = builds.serve_bundle("cmd.zip", bundle({"init.py": ""}))
    deploy(cloud, manifest("b-cmd", pid, registry_of(registry), url), "d-cmd")
    assert builds.wait_status("b-cmd", timeout=90) == ["failed"]
    assert builds.lines("b-cmd") == [GREETING, PULLING, STOPPING, CONTAINER_FAILED]
    create = [json.loads(b) for m, p, b in engine.requests if "containers/create" in p][-1]
    assert "Cmd" not in create and "Env" not in create
    assert create["HostConfig"]["Privileged"] is True
    agent.wait_for(r"^Failed to create container: Docker responded with status code 500: create refused")


def test_failures_keep_the_old_program(cloud, linked, engine, registry, program_ids, test_image):
    """Each failure before the swap ends with its error line and the failed
    status; the old container keeps running and its code stays byte for byte."""
    pid = program_ids("fail")
    docker("create", "--name", pid, "--label", "zembrik-test=1", test_image, "sleep", "3600")
    docker("start", pid)
    old_id = docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()
    # Every record, down to the finest level, is scanned for the bundle URL's secrets.
    agent = linked(programs=[{"id": pid, "name": "Counter"}], env={"LOG_FILTER_LEVEL": "trace"})
    program_dir = agent.workdir / "state" / "programs" / pid
    (program_dir / "lib").mkdir(parents=True)
    (program_dir / "init.py").write_bytes(b"print('old')\n")
    (program_dir / "lib" / "data.bin").write_bytes(bytes(range(256)))
    before = tree(program_dir)

    builds = Builds(cloud)
    good = builds.serve_bundle("good.zip", bundle({"init.py": "new"}))
    damaged = bytearray(bundle({"init.py": os.urandom(50000).hex()}))
    damaged[300:340] = b"\xff" * 40
    damaged_url = builds.serve_bundle("damaged.zip", bytes(damaged))
    missing_url = f"https://zbk-user:s3cret@{cloud.host}:{cloud.port}/bundles/missing.zip?token=hush"
    # The end record counts one entry of the three in the directory.
    undercounted = bytearray(bundle({"init.py": "new", "a.py": "a", "b.py": "b"}))
    end = undercounted.rindex(b"PK\x05\x06")
    undercounted[end + 8:end + 12] = struct.pack("<HH", 1, 1)
    undercounted_url = builds.serve_bundle("undercounted.zip", bytes(undercounted))
    # Bundles that zip readers read two ways.
    two_ways = {shape: builds.serve_bundle(f"two-ways-{i}.zip", two_readings(shape))
                for i, shape in enumerate(["declared directory offset", "zip64 end records", "end record in the comment"])}
    cases = [
        ("b-noreg", manifest("b-noreg", pid, None, good),
         [GREETING, ("error", "Deployment failed. Legacy deployment manifest did not include registry details.")]),
        ("b-nourl", manifest("b-nourl", pid, registry_of(registry)),
         [GREETING, ("error", "Deployment failed. Legacy deployment manifest did not include a bundle URL.")]),
        ("b-404", manifest("b-404", pid, registry_of(registry), missing_url), [GREETING, PULLING, UNBUNDLE_FAILED]),
        ("b-damaged", manifest("b-damaged", pid, registry_of(registry), damaged_url),
         [GREETING, PULLING, UNBUNDLE_FAILED]),
        ("b-undercounted", manifest("b-undercounted", pid, registry_of(registry), undercounted_url),
         [GREETING, PULLING, UNBUNDLE_FAILED]),
        *[(f"b-two-ways-{i}", manifest(f"b-two-ways-{i}", pid, registry_of(registry), url),
           [GREETING, PULLING, UNBUNDLE_FAILED]) for i, url in enumerate(two_ways.values())],
        ("b-unauth", manifest("b-unauth", pid, registry_of(registry, "wrong"), good), [GREETING, PULLING, PULL_FAILED]),
        ("b-both", manifest("b-both", pid, registry_of(registry, "wrong"), missing_url),
         [GREETING, PULLING, UNBUNDLE_FAILED]),
    ]
    for i, (build_id, m, expected) in enumerate(cases):
        deploy(cloud, m, f"f{i}")
        assert builds.wait_status(build_id, timeout=90) == ["failed"], (build_id, builds.events(build_id))
        # The failed status follows the error line, and nothing else comes.
        assert builds.events(build_id) == [("log", *line) for line in expected] + [("status", "failed")], build_id
        assert tree(program_dir) == before, build_id
        assert docker("inspect", "-f", "{{.Id}} {{.State.Running}}", pid).stdout.split() == [old_id, "true"], build_id
    assert not list(program_dir.parent.glob(".*")), "staging or download left behind"
    agent.wait_for(r"^Failed to download ZIP: https://127\.0\.0\.1:18443/bundles/missing\.zip returned status 404 Not Found$")
    agent.wait_for(f"^Failed to open ZIP archive for program {pid}: "
                   r"the central directory does not end where the end records begin$")
    assert "hush" not in agent.text()
    assert "s3cret" not in agent.text() and "zbk-user" not in agent.text()


def test_a_failed_removal_keeps_the_old_code_with_the_old_container(cloud, linked, engine, registry, program_ids,
                                                                    test_image):
    """The old container cannot be removed, so it keeps running: its code stays
    in the program's place, and the create then fails on the name."""
    engine.refuse_remove = True
    pid = program_ids("keep")
    docker("create", "--name", pid, "--label", "zembrik-test=1", test_image, "sleep", "3600")
    docker("start", pid)
    old_id = docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()
    agent = linked(programs=[{"id": pid, "name": "Counter"}])
    program_dir = agent.workdir / "state" / "programs" / pid
    program_dir.mkdir(parents=True)
    (program_dir / "init.py").write_bytes(b"print('old')\n")
    before = tree(program_dir)

    builds = Builds(cloud)
    url = builds.serve_bundle("keep.zip", bundle({"init.py": "print('new')\n"}))
    deploy(cloud, manifest("b-keep", pid, registry_of(registry), url), "d-keep")
    assert builds.wait_status("b-keep", timeout=90) == ["failed"], agent.text()
    assert builds.lines("b-keep") == [GREETING, PULLING, STOPPING, CONTAINER_FAILED]
    agent.wait_for(r"^Failed to remove container " + pid)
    assert tree(program_dir) == before
    assert docker("inspect", "-f", "{{.Id}} {{.State.Running}}", pid).stdout.split() == [old_id, "true"]
    assert not list(program_dir.parent.glob(".*")), "staging or download left behind"


def test_without_device_programs_nothing_happens(cloud, linked, engine, program_ids):
    pid = program_ids("noprog")
    agent = linked()
    cloud.set_reply("GET", PROGRAMS, Reply(500, {}))
    builds = Builds(cloud)
    config = (agent.workdir / "config" / "default.yml").read_text()
    deploy(cloud, manifest("b-np", pid, registry_of("r"), "https://x/b.zip", device_name="Other"), "np")
    agent.wait_for(r"^Could not get device programs\.$")
    time.sleep(1)
    assert builds.events("b-np") == []
    assert (agent.workdir / "config" / "default.yml").read_text() == config


def test_unreadable_manifest(cloud, linked, engine):
    agent = linked()
    builds = Builds(cloud)
    deploy(cloud, {"deviceName": "x", "buildId": "b-bad", "program": None, "accessibility": {"isVisibleOnDeviceAppScreen": True}}, "bad")
    agent.wait_for(r"^Got an advisory to start deployment but could not deserialize the request\.$")
    assert builds.events("b-bad") == []


def test_rejected_build_log_lines(cloud, linked, engine, program_ids):
    """A rejected error line marks nothing failed; each call logs its outcome."""
    pid = program_ids("rejected")
    agent = linked()
    builds = Builds(cloud, add_log_status=404)
    deploy(cloud, manifest("b-rej", pid, None, "https://x/b.zip"), "rej")
    agent.wait_for(r"^Could not inform cloud of build log message; 404, \{\}: Deployment failed\. Legacy deployment "
                   r"manifest did not include registry details\.$")
    time.sleep(1)
    assert [e[0] for e in builds.events("b-rej")] == ["log", "log"]
    assert agent.count(r"^Informed cloud of build") == 0


GRANTS = "/agent/authenticated/web-socket-channels"


def test_deployment_refreshes_the_channels_and_sends_its_banner(cloud, linked, engine, registry, program_ids):
    """The channel manager's start-up fails, so no refresh task runs: the
    deployment's own refresh (or the start-up's retry, 5 s later, if that
    comes first) opens the program's channel, and the banner then goes out
    on it after the container's start."""
    engine.fake_start = True
    pid = program_ids("banner")
    ch = f"program-log-channel-{pid}"
    cloud.set_reply("GET", GRANTS, Reply(503, "later", content_type="text/plain"))
    agent = linked(programs=[{"id": pid, "name": "Counter", "hardRealtime": False}], env={"LOG_FILTER_LEVEL": "debug"})
    agent.wait_for(r"^Failed to initialize channel manager: NoGrants\(")
    assert len(cloud.requests_for(GRANTS)) == 1
    cloud.set_reply("GET", GRANTS, Reply(200, [cloud.log_channels.grant(pid)]))

    builds = Builds(cloud)
    url = builds.serve_bundle("banner.zip", bundle({"init.py": "print('hi')\n"}))
    started = time.time()
    deploy(cloud, manifest("b-banner", pid, registry_of(registry), url), "d-banner")
    assert builds.wait_status("b-banner", timeout=90) == ["completed"], agent.text()
    assert len(cloud.requests_for(GRANTS)) >= 2
    assert len(cloud.log_channels.of(ch)) == 1

    banner = "########### Deployment ID b-banner Deployed #############"
    deadline = time.time() + 10
    while banner not in cloud.log_channels.bodies(ch):
        assert time.time() < deadline, agent.text()
        time.sleep(0.05)
    [frame] = [f for c in cloud.log_channels.of(ch) for f in c.frames]
    assert started - 1 <= frame[2] / 1e9 <= time.time()
    # The refresh came before the first build-log line, the banner after the start.
    messages = agent.messages()
    refreshed = messages.index(f"New channel with name {ch} discovered. Adding to managed list.")
    assert refreshed < messages.index("Starting to process deployment manifest")
    sent = messages.index(f"Sent Docker log to cloud for program_id {pid}: {banner}")
    assert messages.index("Container started successfully.") < sent
