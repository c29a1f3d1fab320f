"""Program-log forwarding within its means: huge lines must not blow up the
agent's memory, a slow uplink must not turn into reconnects, and one channel's
trouble must not reach another program's tail."""

import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from fakecloud import Reply, login_reply
from test_program_logs import DEBUG, GRANTS, LOGIN, PROGRAMS, REPORT, assert_complete, channel, forwarding, numbers, \
    printed, printer, wait_until  # noqa: F401 (forwarding is a fixture)


def peak_rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def test_huge_lines_stay_within_a_memory_bound(cloud, forwarding):
    script = ("for k in 1 2 3 4 5; do head -c 1000000 /dev/zero | tr '\\0' m; echo; done; "
              "for k in $(seq 100); do head -c 100000 /dev/zero | tr '\\0' h; echo; done; "
              "i=0; while true; do i=$((i+1)); echo \"line $i\"; sleep 0.2; done")
    agent, name = forwarding(("sh", "-c", script))
    ch = channel(name)

    def counted():
        bodies = cloud.log_channels.bodies(ch)
        return sum(b.count("m") for b in bodies), sum(b.count("h") for b in bodies), \
            numbers(b for b in bodies if b.startswith("line "))

    wait_until(lambda: max(counted()[2], default=0) >= 20, 90, "line 20 after the huge lines", agent)
    m, h, nums = counted()
    peak = peak_rss_mib(agent.proc.pid)
    print(f"peak RSS {peak:.1f} MiB")
    assert m >= 5_000_000 and h >= 10_000_000, (m, h)
    assert_complete(nums, 20)
    assert peak < 64, peak


# -- a slow uplink, a stalled channel ---------------------------------------
UPLINK = "64kbit"


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, text=True)


@pytest.fixture
def slow_uplink(cloud):
    """Everything the agent sends to the cloud's port goes through a 64 kbit/s
    link with a queue of a few packets; the cloud's replies are not held back.
    Loopback keeps its usual 64 KiB packets otherwise, and one of them alone
    would take 8 s at that rate: for the test it is an Ethernet-like link of
    1500-byte packets. Only this file's network namespace sees the change."""
    [lo] = json.loads(subprocess.run(["ip", "-d", "-j", "link", "show", "lo"], check=True, capture_output=True,
                                     text=True).stdout)
    sh("ip", "link", "set", "lo", "mtu", "1500", "gso_max_size", "1500", "gso_max_segs", "1")
    try:
        # Unclassified packets take htb's direct queue, unshaped.
        sh("tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "2", "r2q", "1")
        sh("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", UPLINK, "ceil", UPLINK,
           "burst", "1600", "cburst", "1600")
        sh("tc", "qdisc", "add", "dev", "lo", "parent", "1:10", "handle", "10:", "pfifo", "limit", "10")
        sh("tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
           "dport", str(cloud.port), "0xffff", "flowid", "1:10")
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)
        sh("ip", "link", "set", "lo", "mtu", str(lo["mtu"]), "gso_max_size", str(lo["gso_max_size"]),
           "gso_max_segs", str(lo["gso_max_segs"]))


def channel_of(name):
    return f"program-log-channel-{name}"


@pytest.fixture
def programs(cloud, start_agent, containers):
    """programs({suffix: cmd}) makes a running container for each, grants
    every one a log channel and starts an online agent; returns (agent, names)."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))

    def start(cmds: dict, relayed=()):
        """Programs whose suffix is in `relayed` reach their channel through
        the fake cloud's relay (cloud.log_channels.relays)."""
        names = [containers.make(suffix, "running", cmd=cmd) for suffix, cmd in cmds.items()]
        for suffix, name in zip(cmds, names):
            if suffix in relayed:
                cloud.log_channels.relay(channel_of(name))
        cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": [{"id": n, "name": n, "hardRealtime": False}
                                                                  for n in names]}))
        cloud.set_reply("GET", GRANTS, Reply(200, [cloud.log_channels.grant(n) for n in names]))
        agent = start_agent(env=DEBUG)
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=30)
        return agent, names

    return start


def padded_printer(width: int, pause: str, burst_at: int = 0, burst: int = 0) -> tuple:
    """Prints "line <n> xxx…" with `width` x's, without end; after line
    `burst_at` the next `burst` lines come at once."""
    return ("sh", "-c", f"x=$(head -c {width} /dev/zero | tr '\\0' x); i=0; "
                        f'while true; do i=$((i+1)); echo "line $i $x"; '
                        f'if [ $i -eq {burst_at} ]; then j=0; while [ $j -lt {burst} ]; do j=$((j+1)); i=$((i+1)); '
                        f'echo "line $i $x"; done; fi; sleep {pause}; done')


PADDED = re.compile(r"^line (\d+)( x+)?\n$")


def line_numbers(bodies) -> list:
    out = []
    for b in bodies:
        m = PADDED.match(b)
        assert m, f"unexpected body {b[:60]!r}"
        out.append(int(m.group(1)))
    return out


def first_arrivals_check(nums: list, upto: int) -> int:
    """Asserts lines 1..upto arrived, first arrivals in order; returns the
    number of duplicates."""
    assert_complete(nums, upto)
    return len(nums) - len(set(nums))


def test_what_the_cloud_sends_on_log_channels_stays_within_a_memory_bound(cloud, programs):
    # The channels carry log lines to the cloud; from it they take only pings,
    # pongs and closes. One 24 MiB text frame on each of three channels must
    # not be held in memory, and the channels must come back and carry on.
    agent, names = programs({f"big-{k}": printer(0, "0.2") for k in "abc"})
    for n in names:
        wait_until(lambda: len(cloud.log_channels.bodies(channel_of(n))) >= 5, 40, f"the first lines of {n}", agent)
    before = peak_rss_mib(agent.proc.pid)
    big = "x" * (24 << 20)
    for n in names:
        cloud.log_channels.send(channel_of(n), big)
    time.sleep(3)
    after = peak_rss_mib(agent.proc.pid)
    print(f"peak RSS {before:.1f} MiB before the cloud's frames, {after:.1f} MiB after")
    upto = {n: printed(n) for n in names}
    for n in names:
        wait_until(lambda: max(numbers(cloud.log_channels.bodies(channel_of(n))), default=0) >= upto[n], 60,
                   f"line {upto[n]} of {n}", agent)
    assert after - before < 8, (before, after)
    assert agent.count(r"^Dropping a program-log channel: the cloud sent a message longer than \d+ bytes$") == 3


def test_slow_uplink_delivers_everything_without_a_reconnect(cloud, slow_uplink, programs):
    # Two programs, a 1000-byte line each every 0.7 s: as frames (base64 and
    # JSON) about half of the uplink, the rest is the link's own traffic. One
    # burst of 150 lines in between holds the uplink for half a minute.
    agent, names = programs({"slow-a": padded_printer(1000, "0.7", burst_at=20, burst=150),
                             "slow-b": padded_printer(1000, "0.7")})
    time.sleep(75)
    upto = {n: printed(n) for n in names}
    for n in names:
        ch = channel_of(n)
        wait_until(lambda: max(line_numbers(cloud.log_channels.bodies(ch)), default=0) >= upto[n], 90,
                   f"line {upto[n]} of {n}", agent)
    report = []
    for n in names:
        ch = channel_of(n)
        dups = first_arrivals_check(line_numbers(cloud.log_channels.bodies(ch)), upto[n])
        frames = [f for c in cloud.log_channels.of(ch) for f in c.frames]
        lags = sorted(at - created / 1e9 for at, _, created in frames)
        report.append(f"{n}: {upto[n]} lines, {dups} duplicates, {len(cloud.log_channels.of(ch))} connections, "
                      f"lag p50 {lags[len(lags) // 2]:.1f} s max {lags[-1]:.1f} s")
    print("; ".join(report))
    for n in names:
        assert len(cloud.log_channels.of(channel_of(n))) == 1, report
        assert agent.count(rf"^Failed to send batch logs for program_id: {n},") == 0, report
    assert agent.count(r"^Program logs task stopped gracefully and will be restarted\.$") == 0, report


def test_a_slow_channel_keeps_its_connection_and_holds_no_other_program_back(cloud, programs):
    # One program's channel goes through a 9.6 kbit/s uplink (1,200 bytes a
    # second towards the cloud). It prints a short line a second, and once a
    # burst of 150 lines that keeps the uplink busy for half a minute: pings
    # then wait behind the frames, and sends take far longer than the send
    # limit, while the bytes keep moving. The other program prints five lines
    # a second on a channel of its own.
    agent, (slow, other) = programs({"thr-a": padded_printer(100, "1", burst_at=15, burst=150),
                                     "thr-b": printer(0, "0.2")}, relayed=("thr-a",))
    relay = cloud.log_channels.relays[channel_of(slow)]
    relay.throttle(1200)
    wait_until(lambda: printed(slow) >= 170, 60, f"the burst of {slow}", agent)
    burst_at = time.time()
    upto = printed(slow)
    wait_until(lambda: max(line_numbers(cloud.log_channels.bodies(channel_of(slow))), default=0) >= upto, 150,
               f"line {upto} of {slow}", agent)
    drained_at = time.time()
    slow_nums = line_numbers(cloud.log_channels.bodies(channel_of(slow)))
    dups = first_arrivals_check(slow_nums, upto)
    # The other program's lines printed while the slow channel worked off its
    # burst: how long each took to arrive.
    lags = sorted(at - created / 1e9 for c in cloud.log_channels.of(channel_of(other)) for at, _, created in c.frames
                  if burst_at - 5 <= created / 1e9 <= drained_at)
    print(f"{slow}: {upto} lines in {drained_at - burst_at:.0f} s after the burst, {dups} duplicates, "
          f"{len(relay.connections)} connection(s); {other}: {len(lags)} lines meanwhile, "
          f"lag p50 {lags[len(lags) // 2]:.1f} s max {lags[-1]:.1f} s")
    assert len(relay.connections) == 1
    assert len(cloud.log_channels.of(channel_of(slow))) == 1
    assert agent.count(rf"^Failed to send batch logs for program_id: {slow},") == 0
    assert agent.count(rf"^Channel '{channel_of(slow)}' failed to respond") == 0
    assert len(lags) >= 5 * (drained_at - burst_at) / 2, "the other program's lines did not keep flowing"
    assert lags[-1] < 8, "the other program's lines were held back"


def test_a_stalled_channel_leaves_the_other_programs_tail_alone(cloud, programs):
    agent, (stalled, other) = programs({"stall-a": printer(0, "0.2"), "stall-b": printer(0, "0.2")})
    for n in (stalled, other):
        wait_until(lambda: len(cloud.log_channels.bodies(channel_of(n))) >= 10, 40, f"the first lines of {n}", agent)
    restarts = agent.count(r"^Program logs task stopped gracefully and will be restarted\.$")
    backtracks = agent.count(rf"^Backtracking logs for program_id: {other} ")
    cloud.log_channels.stall(channel_of(stalled))
    agent.wait_for(rf"^Channel '{channel_of(stalled)}' failed to respond after 3 pings\. Removing it\.$", timeout=40)
    agent.wait_for(rf"^New channel with name {channel_of(stalled)} discovered\. Adding to managed list\.$",
                   timeout=15)
    time.sleep(2)
    upto = {n: printed(n) for n in (stalled, other)}
    for n in (stalled, other):
        wait_until(lambda: max(numbers(cloud.log_channels.bodies(channel_of(n))), default=0) >= upto[n] + 10, 60,
                   f"line {upto[n] + 10} of {n}", agent)
    stalled_dups = first_arrivals_check(numbers(cloud.log_channels.bodies(channel_of(stalled))), upto[stalled] + 10)
    other_dups = first_arrivals_check(numbers(cloud.log_channels.bodies(channel_of(other))), upto[other] + 10)
    print(f"stalled program: {stalled_dups} duplicates; the other: {other_dups} duplicates")
    assert agent.count(r"^Program logs task stopped gracefully and will be restarted\.$") == restarts
    assert agent.count(rf"^Backtracking logs for program_id: {other} ") == backtracks
    assert other_dups == 0
    assert len(cloud.log_channels.of(channel_of(other))) == 1
