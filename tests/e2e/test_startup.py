"""Command line, start-up and the log line format, on the real binary."""

import subprocess

import pytest

from agent_proc import LINE_RE

VERSION_BYTES = b"1.0.26\nvariant: base\ncapabilities: \n"


@pytest.mark.parametrize("command", ["version", "v"])
def test_version_output_is_exact_and_reads_nothing(agent_binary, tmp_path, command):
    # No configuration file here: the command must not look for one.
    out = subprocess.run([agent_binary, command], cwd=tmp_path, capture_output=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout == VERSION_BYTES
    assert out.stderr == b""


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_starts_nothing(agent_binary, tmp_path, flag):
    out = subprocess.run([agent_binary, flag], cwd=tmp_path, capture_output=True, timeout=10)
    assert out.returncode == 0
    text = out.stdout.decode()
    assert "Zembrik Agent" in text and "Remote management agent for the Zembrik service" in text
    for name, alias, desc in [("start", "s", "Starts the agent"), ("version", "v", "Returns the current version")]:
        assert name in text and alias in text and desc in text
    assert not any(LINE_RE.match(l) for l in out.stderr.decode().splitlines())


@pytest.mark.parametrize("args", [("start",), ("s",), (), ("frobnicate",), ("frobnicate", "version"),
                                  ("-x", "version"), ("--", "version"), ("-x", "v"), ("--", "-h")])
def test_start_variants_start_the_agent(start_agent, args):
    agent = start_agent(args=args)
    agent.wait_for(r"^Agent version 1\.0\.26$")
    assert agent.proc.poll() is None


def test_missing_config_is_one_fatal_line(start_agent):
    agent = start_agent(config=None)
    assert agent.wait_exit() == 1
    lines = agent.lines()
    assert len(lines) == 1, lines
    m = LINE_RE.match(lines[0])
    assert m, lines[0]
    assert m.group(2) == "ERROR"
    assert m.group(3) == "Error: ZBK-E10007 - The configuration YAML file is malformed or missing."


def test_malformed_config_is_fatal(start_agent):
    agent = start_agent(config="agent_id: [unclosed\n")
    assert agent.wait_exit() == 1
    assert agent.messages("ERROR") == ["Error: ZBK-E10007 - The configuration YAML file is malformed or missing."]


@pytest.mark.parametrize(
    "value, version_line",
    [(None, True), ("info", True), ("DEBUG", True), (" debug", True), ("trace", True),
     ("warn", False), ("error", False), ("off", True)],
)
def test_log_filter_level(start_agent, value, version_line):
    env = {} if value is None else {"LOG_FILTER_LEVEL": value}
    agent = start_agent(env=env)
    if version_line:
        agent.wait_for(r"^Agent version 1\.0\.26$")
        assert all(lv in ("ERROR", "WARN", "INFO") for lv, _ in agent.records()) or value == "trace"
    else:
        # Start-up has finished once the c2c parameter would have been logged;
        # give it a moment and make sure nothing at info level appeared.
        import time
        time.sleep(1.5)
        assert agent.proc.poll() is None
        assert agent.count(r"^Agent version") == 0
        assert all(lv in ("ERROR", "WARN") for lv, _ in agent.records())
