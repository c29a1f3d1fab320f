"""Program-log forwarding against the real engine: a labelled test container
prints numbered lines, the fake cloud grants its log channel and receives
them as create_payload frames. Whatever happens to the agent or the channel,
every line arrives."""

import json
import re
import time

import pytest

from fakecloud import Reply, login_reply

LOGIN = "/agent/authenticate"
PROGRAMS = "/agent/authenticated/programs"
REPORT = "/agent/authenticated/programs/report-status"
GRANTS = "/agent/authenticated/web-socket-channels"
DEBUG = {"LOG_FILTER_LEVEL": "debug"}
LINE = re.compile(r"^line (\d+)\n$")

# Prints "line 1", "line 2", ... `count` lines (0: without end) with `pause`
# seconds between them, then idles.
def printer(count: int = 0, pause: str = "0") -> tuple:
    limit = f"[ $i -lt {count} ]" if count else "true"
    return ("sh", "-c", f'i=0; while {limit}; do i=$((i+1)); echo "line $i"; sleep {pause}; done; sleep 3600')


def numbers(bodies) -> list:
    out = []
    for b in bodies:
        m = LINE.match(b)
        assert m, f"unexpected body {b!r}"
        out.append(int(m.group(1)))
    return out


def assert_complete(nums: list, upto: int):
    """Lines 1..upto all arrived, first arrivals in order; a line may come
    again only as part of a resend that starts further back."""
    missing = sorted(set(range(1, upto + 1)) - set(nums))
    assert not missing, f"lines never delivered: {missing[:20]} (of {len(missing)})"
    firsts, seen = [], set()
    for n in nums:
        if n not in seen:
            seen.add(n)
            firsts.append(n)
    assert firsts == sorted(firsts), "lines arrived out of order"


def printed(containers_name: str) -> int:
    """The highest line number the container has printed so far."""
    import subprocess
    out = subprocess.run(["docker", "logs", "--tail", "1", containers_name], capture_output=True, text=True)
    m = re.search(r"line (\d+)", out.stdout)
    return int(m.group(1)) if m else 0


def wait_until(pred, timeout: float, what: str, agent=None):
    deadline = time.time() + timeout
    while not pred():
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f"; log:\n{agent.text()[-6000:]}" if agent else ""))
        time.sleep(0.1)


@pytest.fixture
def forwarding(cloud, start_agent, containers):
    """forwarding(cmd) makes a running container printing lines, grants its
    channel and starts an online agent; returns (agent, container name)."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))

    def start(cmd, suffix="logs"):
        name = containers.make(suffix, "running", cmd=cmd)
        cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": [{"id": name, "name": "p", "hardRealtime": False}]}))
        cloud.set_reply("GET", GRANTS, Reply(200, [cloud.log_channels.grant(name)]))
        agent = start_agent(env=DEBUG)
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
        return agent, name

    return start


def channel(name):
    return f"program-log-channel-{name}"


def test_lines_arrive_in_order_in_batches_of_100(cloud, forwarding):
    agent, name = forwarding(printer(250))
    ch = channel(name)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 250, 40, "250 lines", agent)
    time.sleep(2)
    frames = sorted((f for c in cloud.log_channels.of(ch) for f in c.frames), key=lambda f: f[0])
    assert numbers(b for _, b, _ in frames) == list(range(1, 251))
    assert all(isinstance(created, int) and created > 0 for _, _, created in frames)
    # Batches are 500 ms apart at least: group by the gaps between arrivals.
    sizes, last = [], None
    for at, _, _ in frames:
        if last is None or at - last > 0.25:
            sizes.append(0)
        sizes[-1] += 1
        last = at
    # 100, 100 and the last 50; on a loaded machine the tail may not have read
    # the last lines yet when a batch's second is up, which splits the rest.
    assert sizes[:2] == [100, 100] and max(sizes) <= 100, sizes
    # The grant URL's query carries credentials: never in the log.
    assert "chan-secret-token" not in agent.text()
    # Position: the last delivered line's time minus 60 s.
    record = json.loads((agent.workdir / "state/programs/log_positions" / f"{name}.json").read_text())
    assert int(record["last_position"][name]["timestamp"]) // 1000 <= frames[-1][2] // 1_000_000 - 59_000


def test_failed_grants_call_is_reported(cloud, start_agent):
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("GET", GRANTS, Reply(503, "try later", content_type="text/plain"))
    agent = start_agent()
    agent.wait_for(r"^Get channel grants API call failed with status 503 Service Unavailable: Response body: try later$")
    agent.wait_for(r'^Failed to initialize channel manager: NoGrants\("Failed to retrieve channel grants during '
                   r'initialisation\. The API returned no data\."\)$')
    agent.wait_for(r"^Agent version 1\.0\.26$")
    [req] = cloud.requests_for(GRANTS)
    names = [k for k, _ in req.raw_headers]
    assert "Agent-ID" in names and "Agent-Secret" in names and req.header("Accept") == "application/json"


def disrupt_agent_restart(cloud, agent, start_agent, name, containers):
    agent.stop()
    time.sleep(3)  # lines printed meanwhile must come later
    fresh = start_agent(env=DEBUG, workdir=agent.workdir)
    fresh.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
    return fresh


def disrupt_refresh(cloud, agent, start_agent, name, containers):
    other = containers.make("other", "running")
    cloud.broker.push({"type": "request:stop-program", "data": {"programId": other}}, "stop-other")
    agent.wait_for(r"^Program logs task stopped gracefully and will be restarted\.$", timeout=60)
    return agent


def disrupt_dropped_channel(cloud, agent, start_agent, name, containers):
    before = len(cloud.log_channels.of(channel(name)))
    cloud.log_channels.drop(channel(name))
    wait_until(lambda: len(cloud.log_channels.of(channel(name))) > before, 40, "the channel to be reconnected", agent)
    return agent


def disrupt_silent_cloud(cloud, agent, start_agent, name, containers):
    before = len(cloud.log_channels.of(channel(name)))
    cloud.log_channels.stall(channel(name))
    wait_until(lambda: len(cloud.log_channels.of(channel(name))) > before, 60, "the channel to be reconnected", agent)
    return agent


@pytest.mark.parametrize("disrupt", [disrupt_agent_restart, disrupt_refresh, disrupt_dropped_channel,
                                     disrupt_silent_cloud],
                         ids=["agent-restart", "refresh-program-logs", "dropped-channel", "silent-cloud"])
def test_every_line_arrives_across(disrupt, cloud, forwarding, start_agent, containers):
    agent, name = forwarding(printer(0, "0.05"))
    ch = channel(name)
    if disrupt is disrupt_refresh:
        agent.wait_for(r"^Websocket connection created successfully$", timeout=20)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 40, 40, "the first lines", agent)
    agent = disrupt(cloud, agent, start_agent, name, containers)
    time.sleep(2)
    upto = printed(name)
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= upto + 20, 60,
               f"line {upto + 20}", agent)
    assert_complete(numbers(cloud.log_channels.bodies(ch)), upto + 20)


def test_keep_alive_holds_position_then_removes_and_readds_a_silent_channel(cloud, forwarding):
    agent, name = forwarding(printer(0, "0.1"))
    ch = channel(name)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 10, 40, "the first lines", agent)
    cloud.log_channels.withhold_pongs = True
    t0 = time.time()
    positions = agent.workdir / "state/programs/log_positions" / f"{name}.json"
    wait_until(lambda: json.loads(positions.read_text())["refresh_tailing"] is True, 15, "the position hold", agent)
    agent.wait_for(rf"^Channel '{ch}' failed to respond after 3 pings\. Removing it\.$", timeout=30)
    removed_after = time.time() - t0
    assert 8 <= removed_after <= 20, removed_after
    agent.wait_for(rf"^New channel with name {ch} discovered\. Adding to managed list\.$", timeout=10)
    # The program's tail has held its position and reads again from it on the
    # new channel by itself; the forwarding is not restarted for a channel
    # that comes back.
    cloud.log_channels.withhold_pongs = False
    upto = printed(name)
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= upto + 10, 40, f"line {upto + 10}",
               agent)
    assert_complete(numbers(cloud.log_channels.bodies(ch)), upto + 10)


TIME_STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z ")


@pytest.mark.parametrize("case", ["long-lines", "stderr-between-stdout-pieces"])
def test_each_engine_frame_arrives_as_printed(case, cloud, forwarding):
    """The engine stores a line longer than 16 KiB as several messages, each
    with its own time: they arrive as those pieces, in order, and joined they
    are exactly the line; no time stamp inside a body, no other stream's text
    inside a line, no line break the program did not print."""
    if case == "long-lines":
        script = ("head -c 40000 /dev/zero | tr '\\0' a; echo; head -c 200000 /dev/zero | tr '\\0' b; echo; "
                  "echo done; sleep 3600")
        stdout_text, stderr_bodies = "a" * 40000 + "\n" + "b" * 200000 + "\n" + "done\n", []
    else:
        # The stdout line is still open (its first 16 KiB went out as a piece)
        # when the stderr line is printed.
        script = ("head -c 20000 /dev/zero | tr '\\0' o; sleep 1; echo err >&2; sleep 1; echo ' tail'; "
                  "echo done; sleep 3600")
        stdout_text, stderr_bodies = "o" * 20000 + " tail\n" + "done\n", ["err\n"]
    agent, name = forwarding(("sh", "-c", script))
    ch = channel(name)
    wait_until(lambda: "done\n" in cloud.log_channels.bodies(ch), 40, "the last line", agent)
    time.sleep(1)
    bodies = cloud.log_channels.bodies(ch)
    assert not [b[:80] for b in bodies if TIME_STAMP.search(b)], "a time stamp inside a body"
    errs = [b for b in bodies if "err" in b]
    assert errs == stderr_bodies
    outs = [b for b in bodies if "err" not in b]
    assert "".join(outs) == stdout_text, [(len(b), b[:20], b[-20:]) for b in outs]
    # Only the pieces that end a line carry a line break, and only at the end.
    assert all("\n" not in b[:-1] for b in outs)
    assert len(outs) > stdout_text.count("\n"), "the engine split no line"


def test_lines_go_out_as_printed_at_a_chunk_boundary(cloud, forwarding):
    """Lines printed one at a time whose frames are 2,048 bytes (a 31-byte
    time, "line NNN ", 1,999 x's and the line break): the engine's chunk
    framing after each falls on a read boundary. Each line goes out within
    seconds of being printed, not once enough others have gathered behind it."""
    script = ('x=$(head -c 1999 /dev/zero | tr "\\0" x); i=0; '
              'while [ $i -lt 40 ]; do i=$((i+1)); printf "line %03d %s\\n" $i "$x"; sleep 0.4; done; sleep 3600')
    agent, name = forwarding(("sh", "-c", script))
    ch = channel(name)
    pattern = re.compile(r"^line (\d{3}) x{1999}\n$")

    def arrived():
        nums = []
        for b in cloud.log_channels.bodies(ch):
            m = pattern.match(b)
            assert m, f"unexpected body {b[:60]!r}"
            nums.append(int(m.group(1)))
        return nums

    # The program prints for 16 s: line 20 is out while it still prints.
    wait_until(lambda: 20 in arrived(), 14, "line 20 while the program prints", agent)
    wait_until(lambda: 40 in arrived(), 20, "all 40 lines", agent)
    assert_complete(arrived(), 40)
