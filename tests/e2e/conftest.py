import os
import shutil
import subprocess
import ssl
import sys
import time
from pathlib import Path

import pytest
import trustme

sys.path.insert(0, os.path.dirname(__file__))

from agent_proc import DEFAULT_CONFIG, Agent, write_config  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
CLOUD_HOST, CLOUD_PORT = "127.0.0.1", 18443


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hostnet: runs in the host's network namespace (the Docker daemon reaches a server of the test)")


@pytest.fixture(scope="session")
def agent_binary() -> str:
    path = os.environ.get("ZEMBRIK_TEST_AGENT", str(REPO / "build" / "test" / "agent"))
    if not os.access(path, os.X_OK):
        pytest.exit(f"test build of the agent not found at {path}", returncode=2)
    return path


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A certificate authority made for this run; the agent trusts only it."""
    ca = trustme.CA()
    d = tmp_path_factory.mktemp("ca")
    ca_file = d / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    return ca, ca_file


@pytest.fixture(scope="session")
def cloud_server(test_ca):
    ca, _ = test_ca
    cert = ca.issue_cert(CLOUD_HOST, "localhost")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(ctx)
    server = FakeCloud(CLOUD_HOST, CLOUD_PORT, ctx)
    server.start()
    yield server
    server.stop()


@pytest.fixture
def cloud(cloud_server):
    cloud_server.reset()
    yield cloud_server
    cloud_server.reset()


@pytest.fixture
def start_agent(agent_binary, test_ca, tmp_path):
    """start_agent(config=..., env=..., args=...) runs the agent in a fresh
    working directory; every agent is killed at the end of the test."""
    _, ca_file = test_ca
    started = []

    def start(config: str = DEFAULT_CONFIG, env: dict = None, args=("start",), workdir: Path = None):
        wd = workdir or tmp_path / f"agent{len(started)}"
        wd.mkdir(parents=True, exist_ok=True)
        if config == DEFAULT_CONFIG and started:
            # Every agent serves its web page: a second one in the same test
            # needs a port of its own.
            config = config.replace("http_port: 18523", f"http_port: {18523 + len(started)}")
        if config is not None:
            write_config(wd, config)
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": str(ca_file), "HOME": str(wd)}
        e.update(env or {})
        a = Agent(agent_binary, wd, e, args)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


TEST_IMAGE = "zembrik-test/busybox:latest"


def _docker(*args, check=True):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check)


@pytest.fixture(scope="session")
def test_image():
    script = REPO / "tests" / "images" / "build-test-image.sh"
    subprocess.run(["bash", str(script)], check=True, capture_output=True)
    return TEST_IMAGE


@pytest.fixture
def containers(test_image):
    """containers.make(name, state) creates a labelled test container in the
    state "running", "exited" or "created"; all are removed afterwards."""

    class Containers:
        prefix = f"zbk-e2e-{os.getpid()}-"
        made = []

        def name(self, suffix):
            return self.prefix + suffix

        def make(self, suffix, state="running", cmd=("sleep", "3600"), labels=None, create_args=()):
            name = self.name(suffix)
            _docker("rm", "-f", name, check=False)
            extra = [a for k, v in (labels or {}).items() for a in ("--label", f"{k}={v}")] + list(create_args)
            _docker("create", "--name", name, "--label", "zembrik-test=1", *extra, test_image, *cmd)
            self.made.append(name)
            if state in ("running", "exited"):
                _docker("start", name)
            if state == "exited":
                _docker("stop", "-t", "0", name)
            return name

        def state(self, name):
            out = _docker("inspect", "-f", "{{.State.Status}}", name, check=False)
            return out.stdout.strip() if out.returncode == 0 else None

        def created(self, name):
            out = _docker("inspect", "-f", "{{.Created}}", name)
            return out.stdout.strip()

    c = Containers()
    yield c
    for name in c.made:
        _docker("rm", "-f", name, check=False)


@pytest.fixture
def link_up(cloud):
    """Waits until a started agent has its command link up: its WebSocket is
    open and the broker holds its live consumer."""

    def wait(agent, limit=10):
        agent.wait_for(r"^Websocket connection created successfully$")
        deadline = time.time() + limit
        while not cloud.broker.live_consumer():
            assert time.time() < deadline
            time.sleep(0.05)
        return agent

    return wait
