import os
import shutil
import ssl
import sys
from pathlib import Path

import pytest
import trustme

sys.path.insert(0, os.path.dirname(__file__))

from agent_proc import DEFAULT_CONFIG, Agent, write_config  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
CLOUD_HOST, CLOUD_PORT = "127.0.0.1", 18443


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
