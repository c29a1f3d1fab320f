"""Program-log forwarding when the cloud or the engine misbehaves for longer
than the forwarding's own rewind: a log channel that is down for 90 s, grants,
device programs or an engine that fail at start-up, containers that the
engine restarts behind the agent's back. Every printed line must arrive at
least once, first arrivals in order; duplicates are counted and bounded."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from collections import Counter
from datetime import datetime, timezone

import pytest

from fakecloud import Reply, login_reply
from fakeengine import FakeEngine
from test_program_logs import DEBUG, GRANTS, LOGIN, PROGRAMS, REPORT, assert_complete, channel, forwarding, numbers, printed, printer, \
    wait_until  # noqa: F401 (forwarding is a fixture)

# Two lines a second; the forwarding's rewind is 60 s, so a resend after
# recovery repeats at most about 120 lines, plus the request's own second.
PAUSE = "0.5"
REWIND_LINES = 130
# On a loaded machine a second restart of the tail has followed the recovery
# (each restart rewinds once more from the stored position): at most two
# resends, never an unbounded number.
RECOVERY_RESENDS = 2


def duplicates(nums: list) -> int:
    return sum(n - 1 for n in Counter(nums).values())


def test_channel_outage_longer_than_the_rewind_loses_nothing(cloud, forwarding):
    agent, name = forwarding(printer(0, PAUSE))
    ch = channel(name)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 5, 40, "the first lines", agent)
    cloud.log_channels.refuse = True
    cloud.log_channels.drop(ch)
    time.sleep(90)
    cloud.log_channels.refuse = False
    upto = printed(name)
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= upto + 10, 60,
               f"line {upto + 10}", agent)
    nums = numbers(cloud.log_channels.bodies(ch))
    assert_complete(nums, upto + 10)
    dups = duplicates(nums)
    print(f"{upto + 10} lines, {dups} duplicates")
    assert dups <= RECOVERY_RESENDS * REWIND_LINES, dups


def test_grants_failing_at_start_up_are_asked_again(cloud, start_agent, containers):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))
    name = containers.make("grants", "running", cmd=printer(40, PAUSE))
    ch = channel(name)
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": [{"id": name, "name": "p", "hardRealtime": False}]}))
    ok_after = time.time() + 20
    cloud.set_reply("GET", GRANTS, lambda _: Reply(500, "not yet", content_type="text/plain") if time.time() < ok_after
                    else Reply(200, [cloud.log_channels.grant(name)]))
    agent = start_agent(env=DEBUG)
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= 40, 90, "line 40", agent)
    nums = numbers(cloud.log_channels.bodies(ch))
    assert_complete(nums, 40)
    asked = [r.at for r in cloud.requests_for(GRANTS)]
    gaps = [round(b - a, 1) for a, b in zip(asked, asked[1:])]
    print(f"{len(nums)} bodies for 40 lines, {duplicates(nums)} duplicates; grants asked at gaps {gaps[:8]}")
    # Retried with pauses of seconds until the cloud answered, not hammered.
    assert len(asked) >= 3 and all(g >= 4 for g in gaps[:3]), gaps


# As at boot: the cloud, or the engine that DOCKER_HOST names, answers only
# after this long.
DOWN_AT_START = 12


@pytest.mark.parametrize("down", ["device-programs-500", "engine-not-up"])
def test_forwarding_starts_once_what_was_down_at_start_up_answers(down, cloud, start_agent, containers):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))
    name = containers.make("late", "running", cmd=printer(25, "0.1"))
    ch = channel(name)
    programs = Reply(200, {"programs": [{"id": name, "name": "p", "hardRealtime": False}]})
    cloud.set_reply("GET", GRANTS, Reply(200, [cloud.log_channels.grant(name)]))
    env = dict(DEBUG)
    engine_dir = tempfile.mkdtemp(prefix="zbk-engine-")
    # The rig's engine passes every request on to the real one; until it
    # starts, nothing listens at the path DOCKER_HOST names.
    engine = FakeEngine(os.path.join(engine_dir, "docker.sock"))
    late_engine = threading.Timer(DOWN_AT_START, engine.start)
    up_at = time.time() + DOWN_AT_START
    if down == "device-programs-500":
        cloud.set_reply("GET", PROGRAMS, lambda _: Reply(500, "not yet", content_type="text/plain")
                        if time.time() < up_at else programs)
    else:
        cloud.set_reply("GET", PROGRAMS, programs)
        env["DOCKER_HOST"] = engine.docker_host
        late_engine.start()
    try:
        agent = start_agent(env=env)
        wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= 25, DOWN_AT_START + 40,
                   "line 25", agent)
        nums = numbers(cloud.log_channels.bodies(ch))
        assert_complete(nums, 25)
        failed = agent.count(r"^(Could not get remote state, so didn't start program logging\.|"
                             r"Could not list the containers for program logs: )")
        print(f"{down}: line 25 arrived {time.time() - up_at:.1f} s after the {down} ended; {failed} failed starts")
        # It failed at first and was tried again with pauses of seconds, not
        # hammered.
        assert 1 <= failed <= 4, failed
    finally:
        late_engine.cancel()
        if late_engine.is_alive():
            late_engine.join()
        if late_engine.finished.is_set() and engine._server is not None:
            engine.stop()
        shutil.rmtree(engine_dir, ignore_errors=True)


def started_at(name: str) -> str:
    return subprocess.run(["docker", "inspect", "-f", "{{.State.StartedAt}}", name], capture_output=True, text=True,
                          check=True).stdout.strip()


def epoch(rfc3339: str) -> float:
    """e.g. 2026-12-17T18:05:01.123456789Z"""
    whole, _, frac = rfc3339.rstrip("Z").partition(".")
    seconds = datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp()
    return seconds + float("0." + (frac or "0"))


def first_line_since(name: str, since: str) -> int:
    out = subprocess.run(["docker", "logs", "--since", since, name], capture_output=True, text=True).stdout
    return numbers([out.splitlines(keepends=True)[0]])[0]


def counting_printer(exit_at: int) -> tuple:
    """Numbers carry on across runs of the container (its file system is
    kept); with exit_at the first run exits after that line, once."""
    return ("sh", "-c", 'i=$(cat /tmp/n 2>/dev/null || echo 0); '
                        'while true; do i=$((i+1)); echo $i > /tmp/n; echo "line $i"; '
                        f'if [ $i -eq {exit_at} ] && [ ! -e /tmp/exited ]; then touch /tmp/exited; exit 1; fi; '
                        f'sleep {PAUSE}; done')


@pytest.mark.parametrize("how", ["docker-restart", "restart-policy"])
def test_container_restarted_by_the_engine_is_followed_again(how, cloud, forwarding, containers):
    original_make = containers.make
    containers.make = lambda suffix, state, cmd: original_make(suffix, state, cmd=cmd,
                                                               create_args=("--restart", "always"))
    exit_at = 20 if how == "restart-policy" else 0
    agent, name = forwarding(counting_printer(exit_at))
    ch = channel(name)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 10, 40, "the first lines", agent)
    if how == "docker-restart":
        subprocess.run(["docker", "restart", "-t", "1", name], check=True, capture_output=True)
    else:
        wait_until(lambda: printed(name) > exit_at + 1, 40, "the second run")
    start = started_at(name)
    time.sleep(1)
    first_new = first_line_since(name, start)
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= first_new, 30,
               f"line {first_new}, the first of the new run", agent)
    arrival = min(at for c in cloud.log_channels.of(ch) for at, body, _ in c.frames if body == f"line {first_new}\n")
    upto = printed(name)
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= upto + 5, 30, f"line {upto + 5}",
               agent)
    nums = numbers(cloud.log_channels.bodies(ch))
    print(f"{how}: the new run's first line after {arrival - epoch(start):.1f} s, {duplicates(nums)} duplicates")
    assert_complete(nums, upto + 5)
    assert arrival - epoch(start) <= 10.5, arrival - epoch(start)
