"""What the bench scripts share: waits that end the bench with a clear message
instead of hanging, and the stop on SIGTERM (the smoke run's time limit) that
still runs a bench's clean-up."""

import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

# Limits of the external commands a bench runs.
DOCKER_TIMEOUT = 60
TEST_IMAGE_TIMEOUT = 300


def name() -> str:
    return f"bench/{Path(sys.argv[0]).name}"


def fail(message: str):
    """Ends the bench: it could not complete (never used for a figure)."""
    raise SystemExit(f"{name()}: {message}")


def tail(agent, lines: int = 30) -> str:
    return "\n".join(agent.lines()[-lines:]) if agent else ""


def wait_until(condition, timeout: float, what: str, agent=None):
    deadline = time.monotonic() + timeout
    while not condition():
        if agent is not None and agent.proc.poll() is not None:
            fail(f"the agent ended (status {agent.proc.returncode}) while waiting for {what}; "
                 f"its last lines:\n{tail(agent)}")
        if time.monotonic() > deadline:
            fail(f"gave up after {timeout:g} s waiting for {what}" + (f"; the agent's last lines:\n{tail(agent)}"
                                                                      if agent else ""))
        time.sleep(0.05)


def wait_log(agent, pattern: str, timeout: float, what: str):
    wait_until(lambda: agent.count(pattern) > 0, timeout, what, agent)


def stop_on_sigterm():
    def stop(signum, frame):
        # Once: the clean-up that follows must not be cut short by a second one.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        fail("stopped by SIGTERM (time limit?)")

    signal.signal(signal.SIGTERM, stop)
