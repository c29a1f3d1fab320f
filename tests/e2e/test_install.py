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


def test_install_refuses_a_missing_agent_and_puts_nothing_in_place(tmp_path):
    root = tmp_path / "root"
    out = install(tmp_path / "no-agent", root)
    assert out.returncode != 0
    assert "no executable agent" in out.stderr
    assert not (root / "opt").exists() and not (root / "etc").exists()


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
