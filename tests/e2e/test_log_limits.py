"""Program-log forwarding within its means: huge lines must not blow up the
agent's memory."""

from pathlib import Path

from test_program_logs import assert_complete, channel, forwarding, numbers, wait_until  # noqa: F401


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
