"""scripts/install into a scratch root (--prefix) and the service unit it puts
there, checked by systemd's own verifier."""

import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
INSTALL = REPO / "scripts" / "install"
UNIT = REPO / "dist" / "zembrik.service"


def install(agent, root: Path, *extra):
    return subprocess.run(["bash", str(INSTALL), "--agent", str(agent), "--prefix", str(root), *extra],
                          capture_output=True, text=True, timeout=60)


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def unit_settings() -> dict:
    settings = {}
    for line in UNIT.read_text().splitlines():
        m = re.match(r"^(\w+)=(.*)$", line)
        if m:
            settings.setdefault(m.group(1), []).append(m.group(2))
    return settings


def test_install_into_a_root_gives_the_files_and_modes(agent_binary, tmp_path):
    root = tmp_path / "root"
    out = install(agent_binary, root)
    assert out.returncode == 0, out.stderr

    agent = root / "opt/zembrik/agent/agent"
    config = root / "opt/zembrik/config/default.yml"
    unit = root / "etc/systemd/system/zembrik.service"
    workdir = unit_settings()["WorkingDirectory"][0]
    assert config == root / workdir.lstrip("/") / "config/default.yml"
    assert agent.read_bytes() == Path(agent_binary).read_bytes()
    assert (mode(agent), mode(config), mode(unit)) == (0o755, 0o600, 0o644)
    assert config.read_text() == (REPO / "dist/default.yml").read_text()
    assert unit.read_text() == UNIT.read_text()
    # Nothing staged is left beside the agent.
    assert sorted(p.name for p in agent.parent.iterdir()) == ["agent"]


def test_reinstall_replaces_the_agent_and_keeps_the_configuration(agent_binary, tmp_path):
    root = tmp_path / "root"
    assert install(agent_binary, root).returncode == 0
    agent = root / "opt/zembrik/agent/agent"
    config = root / "opt/zembrik/config/default.yml"
    config.write_text('agent_id: "a-1"\nagent_secret: "kept"\ndevice_name: "Line 3"\n')
    config.chmod(0o644)
    old_inode = agent.stat().st_ino
    with open(agent, "rb") as running:  # as if the service were running it
        assert install(agent_binary, root).returncode == 0
        assert os.fstat(running.fileno()).st_nlink == 0  # renamed over, not rewritten
    assert agent.stat().st_ino != old_inode
    assert config.read_text() == 'agent_id: "a-1"\nagent_secret: "kept"\ndevice_name: "Line 3"\n'
    assert mode(config) == 0o600


@pytest.mark.parametrize("agent_kind", ["missing", "not executable", "a directory"])
def test_install_refuses_a_missing_agent_and_puts_nothing_in_place(tmp_path, agent_kind):
    agent = tmp_path / "no-agent"
    if agent_kind == "not executable":
        agent.write_bytes(b"\x7fELF")
        agent.chmod(0o644)
    elif agent_kind == "a directory":
        agent.mkdir()
    # The root's parent does not exist either: not even it may be left behind.
    root = tmp_path / "new" / "root"
    out = install(agent, root)
    assert out.returncode != 0
    assert "no executable agent" in out.stderr
    assert not (tmp_path / "new").exists()


def test_help_prints_the_usage_and_no_line_of_the_script():
    out = subprocess.run(["bash", str(INSTALL), "--help"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("Installs a built agent")
    assert any("--prefix DIR" in line for line in lines)
    assert not [line for line in lines if "set -" in line or line.startswith("#") or "=" in line]


IDENTITY_WARNING = "has no agent_id or agent_secret yet"


@pytest.mark.parametrize("config_text, warned", [
    (None, True),  # the template goes in place
    ('agent_id: ""\nagent_secret: ""\nhttp_port: 8523\n', True),
    ('agent_id: "a-1"\nagent_secret: ""  # fill in\n', True),
    ("agent_secret: s3cret\n", True),
    ("agent_id: a-1\nagent_secret: s3cret\n", False),
    ("# from the cloud\nagent_id: \"a-1\"  # device 1\nagent_secret: 's3cret'\n", False),
])
def test_install_says_loudly_when_the_identity_is_not_filled_in(agent_binary, tmp_path, config_text, warned):
    root = tmp_path / "root"
    config = root / "opt/zembrik/config/default.yml"
    if config_text is not None:
        config.parent.mkdir(parents=True)
        config.write_text(config_text)
    out = install(agent_binary, root)
    assert out.returncode == 0, out.stderr
    assert (IDENTITY_WARNING in out.stderr) == warned, out.stderr
    if warned:
        assert str(config) in out.stderr


def _can_unshare_mounts() -> bool:
    if os.geteuid() != 0 or shutil.which("unshare") is None or not Path("/etc/systemd/system").is_dir():
        return False
    return subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not _can_unshare_mounts(), reason="needs a private mount namespace (root, unshare)")
@pytest.mark.parametrize("config_text, calls", [
    (None, ["daemon-reload"]),
    ('agent_id: "a-1"\nagent_secret: ""\n', ["daemon-reload"]),
    ('agent_id: "a-1"\nagent_secret: "s3cret"\n', ["daemon-reload", "enable zembrik.service",
                                                     "restart zembrik.service"]),
])
def test_system_install_enables_the_service_only_with_an_identity(agent_binary, tmp_path, config_text, calls):
    # The real paths, each behind a fresh tmpfs in a private mount namespace,
    # and a systemctl that only records what it was asked.
    stubs, calls_log = tmp_path / "stubs", tmp_path / "systemctl.calls"
    stubs.mkdir()
    (stubs / "systemctl").write_text(f'#!/bin/sh\necho "$*" >> "{calls_log}"\n')
    (stubs / "systemctl").chmod(0o755)
    given = tmp_path / "given.yml"
    setup = ""
    if config_text is not None:
        given.write_text(config_text)
        setup = f'mkdir -p /opt/zembrik/config && cp "{given}" /opt/zembrik/config/default.yml'
    script = f"""set -e
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /etc/systemd/system
{setup}
PATH="{stubs}:$PATH" bash "{INSTALL}" --agent "{agent_binary}"
test -x /opt/zembrik/agent/agent && test -f /etc/systemd/system/zembrik.service
"""
    out = subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", script],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert calls_log.read_text().splitlines() == calls
    assert (IDENTITY_WARNING in out.stderr) == (len(calls) == 1), out.stderr


def verify(root: Path):
    # The verifier resolves the unit's dependencies (sysinit.target, ...) in
    # the root, so the system's own units go there too.
    units = root / "usr/lib/systemd/system"
    if not units.exists():
        shutil.copytree("/usr/lib/systemd/system", units, symlinks=True)
    return subprocess.run(["systemd-analyze", f"--root={root}", "verify", "zembrik.service"],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not installed")
def test_installed_unit_passes_systemd_verify(agent_binary, tmp_path):
    root = tmp_path / "root"
    assert install(agent_binary, root).returncode == 0
    ok = verify(root)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert ok.stdout + ok.stderr == ""

    # The verifier does look at the installed files: without the agent it fails.
    (root / "opt/zembrik/agent/agent").unlink()
    missing = verify(root)
    assert missing.returncode != 0
    assert "/opt/zembrik/agent/agent" in missing.stdout + missing.stderr


def test_unit_runs_what_the_self_update_replaces_and_restarts():
    s = unit_settings()
    # The self-update installs at <state dir>/agent/agent and restarts the
    # service "zembrik" by name.
    state_dir = re.search(r'set\(ZEMBRIK_STATE_DIR "([^"]+)"', (REPO / "CMakeLists.txt").read_text()).group(1)
    assert s["ExecStart"] == [f"{state_dir}/agent/agent start"]
    assert "service zembrik restart" in (REPO / "src/parts/cc/update_script.sh").read_text()
    assert UNIT.name == "zembrik.service"
    # config/default.yml is read relative to the working directory (where the
    # installer puts it, see the first test).
    assert s["WorkingDirectory"] == [state_dir]
    assert s["Restart"] == ["always"] and 0 < int(s["RestartSec"][0]) <= 10
    assert "docker.service" in s["After"][0].split() and "docker.service" in s["Wants"][0].split()
    # The agent writes the update script for a unit outside this one, which
    # must see the same files.
    assert "PrivateTmp" not in s
