"""A private registry on loopback (tests/images/registry.sh: user "user",
password "pass", the test image as zembrik/busybox:1.0 and :latest)."""

import os
import socket
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "images" / "registry.sh"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextmanager
def running_registry(prefix: str, open_access: bool = False):
    """Yields the registry's "127.0.0.1:PORT"; `open_access` lets anonymous
    pulls through."""
    d = tempfile.mkdtemp(prefix=prefix)
    port = free_port()
    extra = ["open"] if open_access else []
    subprocess.run(["bash", str(SCRIPT), "start", d, str(port), *extra], check=True, capture_output=True)
    try:
        yield f"127.0.0.1:{port}"
    finally:
        subprocess.run(["bash", str(SCRIPT), "stop", d], check=False)


@contextmanager
def named_or_running_registry(variable: str, prefix: str, open_access: bool = False):
    """The registry the environment variable `variable` names (as
    scripts/run-e2e sets it for the whole run), or one of this test file's own."""
    given = os.environ.get(variable)
    if given:
        yield given
        return
    with running_registry(prefix, open_access) as host:
        yield host
