"""Starting the real agent binary in a fresh working directory and reading its
log lines."""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Optional

LINE_RE = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z) \[Zembrik Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")


def write_config(workdir: Path, text: str, mode: int = 0o600) -> Path:
    cfg = workdir / "config" / "default.yml"
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text(text)
    cfg.chmod(mode)
    return cfg


DEFAULT_CONFIG = "agent_id: agent-1\nagent_secret: s3cr3t-agent-secret\nhttp_port: 18523\n"


class Agent:
    def __init__(self, binary: str, workdir: Path, env: dict, args=("start",)):
        self.workdir = workdir
        self.stderr_path = workdir / "agent.stderr"
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [binary, *args], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self._stderr)

    def text(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def lines(self) -> list[str]:
        return self.text().splitlines()

    def records(self) -> list[tuple[str, str]]:
        """(level, message) of every log line."""
        out = []
        for line in self.lines():
            m = LINE_RE.match(line)
            if m:
                out.append((m.group(2), m.group(3)))
        return out

    def messages(self, level: Optional[str] = None) -> list[str]:
        return [m for lv, m in self.records() if level is None or lv == level]

    def wait_for(self, pattern: str, timeout: float = 15, count: int = 1) -> list[str]:
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while True:
            found = [m for m in self.messages() if rx.search(m)]
            if len(found) >= count:
                return found
            if time.time() > deadline:
                raise AssertionError(f"no log line matching {pattern!r} (x{count}) within {timeout}s; log:\n{self.text()}"
                                     f"{self.threads()}")
            if self.proc.poll() is not None and len(found) < count:
                raise AssertionError(f"agent exited ({self.proc.returncode}) before {pattern!r}; log:\n{self.text()}")
            time.sleep(0.05)

    def threads(self) -> str:
        """What each of the agent's threads is doing now, for a failure's
        message: a wait that timed out may be the agent stuck, or merely
        slow."""
        if self.proc.poll() is not None:
            return ""
        lines = []
        for task in sorted(Path(f"/proc/{self.proc.pid}/task").glob("*")):
            try:
                state = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
                wchan = (task / "wchan").read_text()
                syscall = (task / "syscall").read_text().split()[0]
            except OSError:
                continue
            lines.append(f"thread {task.name}: state {state}, syscall {syscall}, wchan {wchan}")
        if shutil.which("gdb"):
            try:
                out = subprocess.run(["gdb", "-batch", "-nx", "-p", str(self.proc.pid), "-ex", "thread apply all bt 30"],
                                     capture_output=True, text=True, timeout=60).stdout
                lines.append(out[-20000:])
            except subprocess.TimeoutExpired:
                lines.append("gdb took over 60 s")
        return "\nthreads:\n" + "\n".join(lines)

    def count(self, pattern: str) -> int:
        rx = re.compile(pattern)
        return sum(1 for m in self.messages() if rx.search(m))

    def wait_exit(self, timeout: float = 15) -> int:
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self._stderr.close()
