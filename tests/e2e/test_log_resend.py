"""Lines written into a log channel's connection that then dies: a relay in
front of one program's channel freezes its connection, then resets it, or
lets the agent's keep-alive drop it. Every printed line must arrive at least
once, first arrivals in order, with duplicates bounded by the rewind plus the
recording period; the re-added channel restarts its own program's tail and no
other program's. And a hold on the position that one late pong left behind
must not make the resend after a crash grow with the time since."""

import json
import subprocess
import time
from collections import Counter

import pytest

from fakecloud import Reply, login_reply
from test_program_logs import DEBUG, GRANTS, LOGIN, PROGRAMS, REPORT, assert_complete, channel, forwarding, numbers, \
    printed, printer, wait_until  # noqa: F401 (forwarding is a fixture)

# The program prints only when the test says so: whatever is written into the
# container's FIFO goes to its standard output.
ON_DEMAND = ("sh", "-c", "mkfifo /tmp/say && while true; do cat /tmp/say; done")

RESTART = r"^Program logs task stopped gracefully and will be restarted\.$"


def say(name: str, first: int, last: int):
    """The program prints "line <first>" .. "line <last>" at once."""
    subprocess.run(["docker", "exec", name, "sh", "-c",
                    f'i={first}; while [ $i -le {last} ]; do echo "line $i"; i=$((i+1)); done > /tmp/say'],
                   check=True, capture_output=True, timeout=30)


def backtracks(agent, name: str) -> int:
    return agent.count(rf"^Backtracking logs for program_id: {name} ")


def positions(agent, name: str) -> tuple:
    """(refresh_tailing, the stored position in seconds) of the program."""
    record = json.loads((agent.workdir / "state/programs/log_positions" / f"{name}.json").read_text())
    return record["refresh_tailing"], int(record["last_position"][name]["timestamp"]) / 1e6


@pytest.fixture
def two_programs(cloud, start_agent, containers):
    """One program printing on demand behind a relay, one printing steadily
    on a direct channel; an online agent forwarding both."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("POST", REPORT, Reply(200, {}))
    quiet = containers.make("resend-a", "running", cmd=ON_DEMAND)
    steady = containers.make("resend-b", "running", cmd=printer(0, "0.2"))
    wait_until(lambda: subprocess.run(["docker", "exec", quiet, "sh", "-c", "test -p /tmp/say"],
                                      capture_output=True).returncode == 0, 10, "the program's FIFO")
    relay = cloud.log_channels.relay(channel(quiet))
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": [{"id": n, "name": n, "hardRealtime": False}
                                                              for n in (quiet, steady)]}))
    cloud.set_reply("GET", GRANTS, Reply(200, [cloud.log_channels.grant(n) for n in (quiet, steady)]))
    agent = start_agent(env=DEBUG)
    agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
    return agent, quiet, steady, relay


def reset_then_silent(cloud, agent, name, relay) -> int:
    relay.reset()
    return 20


def reset_then_printing_again(cloud, agent, name, relay) -> int:
    relay.reset()
    # The channel is back before the program prints again: the new lines go
    # out on the new connection, and the ten in the dead one must come too.
    agent.wait_for(rf"^New channel with name {channel(name)} discovered\. Adding to managed list\.$", timeout=30)
    say(name, 21, 30)
    return 30


def keep_alive_drop_then_silent(cloud, agent, name, relay) -> int:
    agent.wait_for(rf"^Channel '{channel(name)}' failed to respond after 3 pings\. Removing it\.$", timeout=40)
    return 20


@pytest.mark.parametrize("death", [reset_then_silent, reset_then_printing_again, keep_alive_drop_then_silent],
                         ids=["reset-then-silent", "reset-then-printing-again", "keep-alive-drop-then-silent"])
def test_lines_written_into_a_connection_that_dies_arrive(death, cloud, two_programs):
    agent, quiet, steady, relay = two_programs
    ch, other = channel(quiet), channel(steady)
    say(quiet, 1, 10)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 10, 30, "lines 1 to 10", agent)
    wait_until(lambda: len(cloud.log_channels.bodies(other)) >= 10, 30, "the other program's first lines", agent)
    restarts, quiet_backtracks, other_backtracks = agent.count(RESTART), backtracks(agent, quiet), \
        backtracks(agent, steady)

    relay.freeze()
    say(quiet, 11, 20)
    # The record shows the line with its line feed escaped.
    agent.wait_for(rf"^Sent Docker log to cloud for program_id {quiet}: line 20\\n$", timeout=20)
    assert max(numbers(cloud.log_channels.bodies(ch))) == 10, "the frozen connection let lines through"
    upto = death(cloud, agent, quiet, relay)

    wait_until(lambda: set(range(1, upto + 1)) <= set(numbers(cloud.log_channels.bodies(ch))), 45,
               f"lines 1 to {upto} of {quiet}", agent)
    time.sleep(2)
    nums = numbers(cloud.log_channels.bodies(ch))
    assert_complete(nums, upto)
    copies = Counter(nums)
    dups = len(nums) - len(copies)
    other_nums = numbers(cloud.log_channels.bodies(other))
    print(f"{death.__name__}: {upto} lines, {dups} duplicates, most copies of a line {max(copies.values())}; "
          f"{len(relay.connections)} connections; the other program: {len(other_nums) - len(set(other_nums))} "
          "duplicates")
    # Every line here was printed within seconds, well inside the rewind: a
    # resend repeats them all, and once more at most when a second restart
    # follows on a loaded machine.
    assert max(copies.values()) <= 3, copies
    # The program's own tail read again from its stored position, and the
    # new connection's delivery lifted the hold on it ...
    assert backtracks(agent, quiet) > quiet_backtracks
    wait_until(lambda: not positions(agent, quiet)[0], 10, "the hold to be lifted", agent)
    # ... and nothing else restarted: no forwarding restart, no rewind of the
    # other program, none of its lines twice, its one connection kept.
    assert agent.count(RESTART) == restarts
    assert backtracks(agent, steady) == other_backtracks
    assert_complete(other_nums, 10)
    assert len(other_nums) == len(set(other_nums))
    assert len(cloud.log_channels.of(other)) == 1


# The rewind (60 s), the recording period (5 s), and the second a line may
# wait for its batch, with room for a loaded machine.
RESEND_AGE_LIMIT = 60 + 5 + 15


def test_a_late_pong_does_not_grow_the_resend_after_a_crash(cloud, forwarding, start_agent):
    agent, name = forwarding(printer(0, "0.5"))
    ch = channel(name)
    wait_until(lambda: len(cloud.log_channels.bodies(ch)) >= 10, 40, "the first lines", agent)
    cloud.log_channels.withhold_pongs = True
    wait_until(lambda: positions(agent, name)[0], 20, "the position hold", agent)
    # One pong comes late: the next ping is answered, the channel stays and
    # takes every line from then on.
    cloud.log_channels.withhold_pongs = False
    time.sleep(30)
    assert len(cloud.log_channels.of(ch)) == 1, "the channel was dropped"
    held, position = positions(agent, name)
    agent.stop()
    killed_at = time.time()
    before = list(cloud.log_channels.of(ch))

    fresh = start_agent(env=DEBUG, workdir=agent.workdir)
    fresh.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
    upto = printed(name) + 5
    wait_until(lambda: max(numbers(cloud.log_channels.bodies(ch)), default=0) >= upto, 40, f"line {upto}", fresh)
    nums = numbers(cloud.log_channels.bodies(ch))
    assert_complete(nums, upto)
    resent = [created / 1e9 for c in cloud.log_channels.of(ch) if c not in before
              for _, _, created in c.frames if created / 1e9 < killed_at]
    oldest = killed_at - min(resent)
    # The resend starts at the stored position: it may reach back no further
    # than the rewind and the recording period from the kill, however long
    # ago the pong was late.
    print(f"at the kill: hold {held}, position {killed_at - position:.1f} s old; {len(resent)} lines resent, the "
          f"oldest printed {oldest:.1f} s before the kill; {len(nums) - len(set(nums))} duplicates")
    assert killed_at - position <= RESEND_AGE_LIMIT, killed_at - position
    assert oldest <= RESEND_AGE_LIMIT, oldest
    assert not held, "the hold outlived deliveries on an answering channel"
