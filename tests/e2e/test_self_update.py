"""The agent's side of "request:self-update": the update script written to a
directory of the agent's own under its state root and a transient unit
started through systemd-run. The agent's PATH holds only stubs (systemd-run
records its arguments), so no unit is ever started on the machine."""

import os
import re
import stat
import time
from pathlib import Path

import pytest

from fakecloud import Reply, login_reply

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "src" / "parts" / "cc" / "update_script.sh"
LOGIN = "/agent/authenticate"
PROGRAMS = "/agent/authenticated/programs"
REPORT = "/agent/authenticated/programs/report-status"
UPDATE_ORIGIN = "https://127.0.0.1:18443"  # the test build's compiled-in update origin
STARTED = r"^Auto-update systemd unit '([^']+)' started successfully\.$"

SYSTEMD_RUN = r"""#!/bin/bash
printf '%s\n' "$@" >"$STUB_DIR/systemd-run.args"
case $(<"$STUB_DIR/systemd-run.mode") in
  fail) printf 'out text\n'; printf ' Failed to start transient service unit: Access denied \n' >&2; exit 3 ;;
  signal) kill -9 $$ ;;
esac
"""

CHMOD = r"""#!/bin/bash
if [[ $(<"$STUB_DIR/chmod.mode") == fail ]]; then
  echo "chmod: changing permissions: Operation not permitted" >&2
  exit 1
fi
exec /bin/chmod "$@"
"""


def sh_quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


@pytest.fixture
def updating_agent(cloud, start_agent, tmp_path, link_up):
    """An online agent with its link up, whose PATH holds only the stubs."""
    cloud.set_reply("POST", LOGIN, Reply(200, login_reply()))
    cloud.set_reply("GET", PROGRAMS, Reply(200, {"programs": []}))
    cloud.set_reply("POST", REPORT, Reply(200, {}))
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name, text in (("systemd-run", SYSTEMD_RUN), ("chmod", CHMOD)):
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    os.symlink("/bin/uname", stubs / "uname")
    workdir = tmp_path / "agent"
    (workdir / "tmp").mkdir(parents=True)
    agent = link_up(start_agent(workdir=workdir, env={"PATH": str(stubs), "STUB_DIR": str(stubs)}))
    agent.stubs = stubs
    return agent


def self_update(cloud, agent, message_id: str, pattern: str, data=None) -> list[str]:
    before = agent.count(pattern)
    command = {"type": "request:self-update"}
    if data is not None:
        command["data"] = data
    cloud.broker.push(command, message_id)
    return agent.wait_for(pattern, timeout=20, count=before + 1)


def script_of(agent) -> Path:
    return agent.workdir / "state" / "update" / "zembrik_auto_update.sh"


def test_self_update_writes_the_script_and_starts_a_transient_unit(cloud, updating_agent, tmp_path):
    agent = updating_agent
    script = script_of(agent)

    before_ms = int(time.time() * 1000)
    started = self_update(cloud, agent, "su-1", STARTED, data={"anything": ["is", "ignored"]})
    after_ms = int(time.time() * 1000)
    assert "Received self-update request. Writing update script and spawning systemd unit." in agent.messages("INFO")

    unit = re.match(STARTED, started[-1]).group(1)
    m = re.fullmatch(r"zembrik-auto-update-(\d+)-(\d+)", unit)
    assert m and int(m.group(1)) == agent.proc.pid
    assert before_ms <= int(m.group(2)) <= after_ms
    args = (agent.stubs / "systemd-run.args").read_text().splitlines()
    assert args == [f"--unit={unit}", "--collect", "--description=Zembrik agent auto update", str(script)]

    st = os.lstat(script)
    assert stat.S_ISREG(st.st_mode)
    assert st.st_mode & 0o700 == 0o700 and st.st_mode & 0o066 == 0, oct(st.st_mode)
    # Nobody else may put anything at the script's name.
    st = os.lstat(script.parent)
    assert stat.S_ISDIR(st.st_mode) and st.st_mode & 0o777 == 0o700, oct(st.st_mode)
    expected = SCRIPT.read_text()
    for key, value in (("UPGRADE_CHECK_HOST", UPDATE_ORIGIN),
                       ("AGENT_PATH", str(agent.workdir / "state" / "agent" / "agent")),
                       ("LOCK_FILE", str(agent.workdir / "run" / "zembrik-updater.lock"))):
        expected = expected.replace("{{%s}}" % key, sh_quote(value))
    assert script.read_text() == expected

    # The command is acknowledged; a second one replaces the script with a new file.
    deadline = time.time() + 10
    while {"ack": True, "messageId": "su-1"} not in cloud.broker.acks():
        assert time.time() < deadline, cloud.broker.acks()
        time.sleep(0.05)
    inode = os.lstat(script).st_ino
    os.link(script, tmp_path / "first-run")  # a running script keeps its file open like this
    self_update(cloud, agent, "su-2", STARTED)
    assert os.lstat(script).st_ino != inode
    assert (tmp_path / "first-run").read_text() == expected


@pytest.mark.parametrize("planted", ["directory", "link", "fifo"])
def test_what_others_plant_in_the_shared_tmp_directory_does_not_stop_the_update(cloud, updating_agent, tmp_path,
                                                                                 planted):
    agent = updating_agent
    # Any local user can make this name in the shared tmp directory.
    shared = agent.workdir / "tmp" / "zembrik_auto_update.sh"
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    if planted == "directory":
        shared.mkdir()
        (shared / "inside").write_text("theirs")
    elif planted == "link":
        shared.symlink_to(victim)
    else:
        os.mkfifo(shared)
    self_update(cloud, agent, "planted", STARTED)
    args = (agent.stubs / "systemd-run.args").read_text().splitlines()
    assert args[-1] == str(script_of(agent))
    assert script_of(agent).read_text().startswith("#!/bin/bash\n")
    # What they planted is theirs: left as it was.
    assert victim.read_text() == "keep me"
    if planted == "directory":
        assert (shared / "inside").read_text() == "theirs"


def test_self_update_failures_are_logged(cloud, updating_agent):
    agent = updating_agent
    stubs = agent.stubs
    script = script_of(agent)
    cases = [
        ("systemd-run.mode", "fail",
         "Failed to start auto-update systemd unit. status=exit status: 3 stdout='out text' "
         "stderr='Failed to start transient service unit: Access denied'"),
        ("systemd-run.mode", "signal",
         "Failed to start auto-update systemd unit. status=signal: 9 (SIGKILL) stdout='' stderr=''"),
        ("chmod.mode", "fail",
         "Failed to make auto-update script executable. status=exit status: 1 stdout='' "
         "stderr='chmod: changing permissions: Operation not permitted'"),
        ("no systemd-run", None, "Failed to run systemd-run for auto-update: No such file or directory"),
        ("script directory is a file", None, f"Could not write auto-update script to {script}: Not a directory"),
    ]
    for i, (what, mode, line) in enumerate(cases):
        for f in ("systemd-run.mode", "chmod.mode"):
            (stubs / f).unlink(missing_ok=True)
        if mode:
            (stubs / what).write_text(mode)
        if what == "no systemd-run":
            (stubs / "systemd-run").rename(stubs / "systemd-run.away")
        if what == "script directory is a file":
            script.unlink(missing_ok=True)
            script.parent.rmdir()
            script.parent.write_text("")
        try:
            self_update(cloud, agent, f"f{i}", "^" + re.escape(line) + "$")
        finally:
            if what == "no systemd-run":
                (stubs / "systemd-run.away").rename(stubs / "systemd-run")
            if what == "script directory is a file":
                script.parent.unlink()
        assert agent.count(STARTED) == 0, agent.text()
    # The agent goes on: a good run after all of them.
    for f in ("systemd-run.mode", "chmod.mode"):
        (stubs / f).unlink(missing_ok=True)
    self_update(cloud, agent, "ok", STARTED)
