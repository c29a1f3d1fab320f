"""The self-update script itself, run by bash against a fake update service
over TLS. Each run happens in a private mount namespace in which stubs are
bound over dpkg, logger, service and systemd-run (and over the first
directory of the script's PATH), so nothing of the machine is touched: the
installed agent, the lock file and the stubs' records live in the test's own
directory."""

import fcntl
import hashlib
import json
import os
import shutil
import ssl
import stat
import subprocess
import time
from pathlib import Path

import pytest

from updateservice import UpdateService

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "src" / "parts" / "cc" / "update_script.sh"
SCRIPT_PATH_DIRS = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin".split(":")
STUBBED = ("dpkg", "logger", "service", "systemd-run")



def _can_unshare_mounts() -> bool:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not _can_unshare_mounts(), reason="needs a private mount namespace (root, unshare)")

STUBS = {
    "logger": r"""#!/bin/bash
tag= prio=
while (($#)); do
  case $1 in
    -t) tag=$2; shift 2 ;;
    -p) prio=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
printf '%s\t%s\t%s\n' "$prio" "$tag" "$*" >>"$STUB_RECORDS/logger"
printf '%s\n' "$EPOCHREALTIME" >>"$STUB_RECORDS/logger.times"
""",
    "dpkg": r"""#!/bin/bash
[[ $1 == --print-architecture ]] || exit 2
printf '%s\n' "$STUB_ARCH"
""",
    "service": r"""#!/bin/bash
printf '%s\n' "$*" >>"$STUB_RECORDS/service"
exit "${STUB_SERVICE_RC:-0}"
""",
    "systemd-run": r"""#!/bin/bash
printf '%s\n' "$*" >>"$STUB_RECORDS/systemd-run"
""",
}

def sh_quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


OLD_AGENT = b"#!/bin/bash\n[[ $1 == version ]] || exit 2\nprintf '1.0.26\\nvariant: base\\ncapabilities: \\n'\n"


def agent_printing(version_output: str) -> bytes:
    return b"#!/bin/bash\n[[ $1 == version ]] || exit 2\nprintf '%s' " + sh_quote(version_output).encode() + b"\n"


NEW_AGENT = agent_printing("2.0.0\nvariant: base\ncapabilities: \n")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def service(test_ca):
    ca, _ = test_ca
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(ctx)
    s = UpdateService(ctx)
    s.start()
    yield s
    s.stop()


class Device:
    """One device: an installed agent, a lock file, stubs and their records."""

    def __init__(self, root: Path, service: UpdateService, ca_file: Path):
        self.root, self.service, self.ca_file = root, service, ca_file
        self.agent_dir = root / "opt" / "agent"
        self.agent = self.agent_dir / "agent"
        self.lock = root / "run" / "zembrik-updater.lock"
        self.stubs = root / "stubs"
        self.records = root / "records"
        for d in (self.agent_dir, self.lock.parent, self.stubs, self.records):
            d.mkdir(parents=True, exist_ok=True)
        for name, text in STUBS.items():
            (self.stubs / name).write_text(text)
            (self.stubs / name).chmod(0o755)
        self.install(OLD_AGENT)
        self.arch = "amd64"
        self.service_rc = 0
        self.script = root / "zembrik_auto_update.sh"
        text = SCRIPT.read_text()
        for key, value in (("UPGRADE_CHECK_HOST", service.origin), ("AGENT_PATH", str(self.agent)),
                           ("LOCK_FILE", str(self.lock))):
            text = text.replace("{{%s}}" % key, sh_quote(value))
        self.script.write_text(text)
        self.script.chmod(0o700)

    def install(self, data: bytes):
        self.agent.write_bytes(data)
        self.agent.chmod(0o755)

    def mounts(self) -> str:
        lines = ["set -e"]
        targets = set()
        for name in STUBBED:
            for d in SCRIPT_PATH_DIRS:
                real = os.path.realpath(os.path.join(d, name))
                if os.path.isfile(real) and real not in targets:
                    targets.add(real)
                    lines.append(f"mount --bind {sh_quote(str(self.stubs / name))} {sh_quote(real)}")
        # First in the script's PATH: also stands in for a tool this machine lacks.
        if os.path.isdir("/usr/local/sbin"):
            lines.append(f"mount --bind {sh_quote(str(self.stubs))} /usr/local/sbin")
        lines.append('exec bash "$1"')
        return "\n".join(lines) + "\n"

    def run(self, timeout: float = 60) -> subprocess.CompletedProcess:
        runner = self.root / "runner.sh"
        runner.write_text(self.mounts())
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.root), "CURL_CA_BUNDLE": str(self.ca_file),
               "STUB_RECORDS": str(self.records), "STUB_ARCH": self.arch, "STUB_SERVICE_RC": str(self.service_rc)}
        return subprocess.run(["unshare", "-m", "--propagation", "private", "bash", str(runner), str(self.script)],
                              env=env, capture_output=True, timeout=timeout)

    def log(self) -> list[tuple[str, str, str]]:
        path = self.records / "logger"
        if not path.exists():
            return []
        return [tuple(line.split("\t", 2)) for line in path.read_text().splitlines()]

    def messages(self, priority: str = None) -> list[str]:
        prefix = "[Zembrik Updater] "
        out = []
        for prio, tag, text in self.log():
            assert tag == "zembrik-updater" and prio in ("user.info", "user.err") and text.startswith(prefix), text
            if priority is None or prio == priority:
                out.append(text[len(prefix):])
        return out

    def seconds_between(self, first: str, then: str) -> float:
        """Time from the record that begins with `first` to the one that begins with `then`."""
        texts = [text for _, _, text in self.log()]
        times = [float(t) for t in (self.records / "logger.times").read_text().split()]
        at = {}
        for text, t in zip(texts, times):
            for prefix in (first, then):
                if text.startswith("[Zembrik Updater] " + prefix):
                    at.setdefault(prefix, t)
        assert first in at and then in at, texts
        return at[then] - at[first]

    def lock_is_free(self) -> bool:
        with open(self.lock, "w") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            return True

    def service_calls(self) -> list[str]:
        path = self.records / "service"
        return path.read_text().splitlines() if path.exists() else []

    def staged_files(self) -> list[str]:
        return sorted(p.name for p in self.agent_dir.iterdir() if p.name.startswith(".agent.update."))


@pytest.fixture
def device(tmp_path, service, test_ca):
    _, ca_file = test_ca
    service.reset()
    return Device(tmp_path, service, ca_file)


def offer(service: UpdateService, served: bytes = NEW_AGENT, digest=None, version="2.0.0", path="/files/agent",
          query="?X-Amz-Signature=SECRET-TOKEN&expires=1", **extra) -> dict:
    """A newer agent on offer: the reply of the check, with the file served."""
    service.files[path] = served
    reply = {"hasLatest": False, "latestVersion": version, "downloadUrl": service.https_url(path) + query,
             "sha256": sha256(served) if digest is None else digest}
    reply.update(extra)
    return {k: v for k, v in reply.items() if v is not ...}


def assert_not_installed(device: Device, run, message: str):
    assert run.returncode == 1, run
    assert device.messages("user.err") == [message]
    assert device.agent.read_bytes() == OLD_AGENT
    assert device.service_calls() == []
    assert device.staged_files() == []


def test_newer_agent_with_matching_digest_is_installed_and_the_service_restarted(device, service):
    reply = offer(service)
    # The URL last, with escaped slashes, and blanks between the tokens.
    service.check_body = (' { "hasLatest" : false , "sha256" : "%s" , "latestVersion" : "2.0.0" ,'
                          ' "downloadUrl" : "%s" } ' % (reply["sha256"], reply["downloadUrl"].replace("/", "\\/")))
    run = device.run()
    assert run.returncode == 0, (run, device.messages())
    assert device.agent.read_bytes() == NEW_AGENT
    assert device.agent.stat().st_mode & stat.S_IXUSR
    assert device.service_calls() == ["zembrik restart"]
    assert device.staged_files() == []
    assert [d.path for d in service.downloads()] == ["/files/agent"]
    msgs = device.messages()
    assert device.messages("user.err") == []
    url = service.https_url("/files/agent")
    for line in [
        f"Updater started. Agent path: {device.agent}",
        "Mapped package architecture 'amd64' to agent architecture 'amd64'",
        "Reading current agent version",
        "Current agent version: 1.0.26 (variant: base)",
        f"Parsed upgrade check. hasLatest='false', latestVersion='2.0.0', downloadUrl='{url}'",
        "Update available. Current version '1.0.26', target version '2.0.0'",
        f"Downloaded replacement agent binary. Size: {len(NEW_AGENT)} bytes",
        "Downloaded agent binary verified as version 2.0.0",
        "Agent binary replaced successfully",
        "Restarting zembrik service",
    ]:
        assert line in msgs, (line, msgs)
    assert msgs[-1] == "Update to 2.0.0 completed successfully. Zembrik service restarted."
    # The signed query is never logged, not even inside the logged reply.
    assert not [m for m in msgs if "SECRET-TOKEN" in m]
    assert [m for m in msgs if m.startswith("Upgrade check response: ")]


def test_redirect_within_https_is_followed(device, service):
    service.files["/files/agent"] = NEW_AGENT
    service.redirects["/latest"] = service.https_url("/files/agent")
    service.check_body = offer(service, path="/files/agent", query="")
    service.check_body["downloadUrl"] = service.https_url("/latest")
    run = device.run()
    assert run.returncode == 0, (run, device.messages())
    assert device.agent.read_bytes() == NEW_AGENT
    assert [d.path for d in service.downloads()] == ["/latest", "/files/agent"]


def test_up_to_date_downloads_nothing(device, service):
    service.check_body = {"latestVersion": "1.0.26", "downloadUrl": service.https_url("/files/agent"),
                          "hasLatest": True}
    run = device.run()
    assert run.returncode == 0
    assert device.messages()[-1] == "Agent is already on the latest version. No update required."
    assert service.downloads() == [] and device.service_calls() == []
    assert device.agent.read_bytes() == OLD_AGENT


FAILED_DOWNLOAD = "Agent binary download failed: "
INTEGRITY = "Downloaded agent binary failed integrity check"
NO_URL = "Upgrade is required, but Ostrevan returned no usable download URL"
NO_VERSION = "Upgrade is required, but Ostrevan returned no usable latest version"


@pytest.mark.parametrize("case", [
    "digest different", "404", "wrong version",
    "version output empty", "missing URL", "http URL", "URL with a blank", "redirect to http",
    "latest version missing", "latest version shell text", "latest version not a string", "reply not JSON",
    "reply truncated",
])
def test_nothing_is_installed_when(device, service, case):
    reply = offer(service)
    expected = INTEGRITY
    if case == "digest different":
        reply = offer(service, digest=sha256(b"something else"))
    elif case == "404":
        reply["downloadUrl"] = service.https_url("/files/missing")
        expected = FAILED_DOWNLOAD + "curl: (22) The requested URL returned error: 404"
    elif case == "wrong version":
        served = agent_printing("2.0.1\nvariant: base\n")
        reply = offer(service, served=served)
        expected = "Downloaded agent binary version '2.0.1' does not match expected '2.0.0'"
    elif case == "version output empty":
        reply = offer(service, served=b"#!/bin/bash\nexit 0\n")
        expected = "Downloaded agent binary failed version check"
    elif case == "missing URL":
        del reply["downloadUrl"]
        expected = NO_URL
    elif case == "http URL":
        reply["downloadUrl"] = service.http_url("/files/agent")
        expected = NO_URL
    elif case == "URL with a blank":
        reply["downloadUrl"] = service.https_url("/files/agent") + " -o /etc/x"
        expected = NO_URL
    elif case == "redirect to http":
        service.redirects["/files/moved"] = service.http_url("/files/agent")
        reply["downloadUrl"] = service.https_url("/files/moved")
        expected = None
    elif case == "latest version missing":
        del reply["latestVersion"]
        expected = NO_VERSION
    elif case == "latest version shell text":
        reply["latestVersion"] = "2.0.0'; touch /tmp/pwned; '$(id)"
        expected = NO_VERSION
    elif case == "latest version not a string":
        reply["latestVersion"] = 2
        expected = NO_VERSION
    elif case == "reply not JSON":
        reply = "<html>Bad gateway</html>"
        expected = "Upgrade check response is not a JSON object"
    elif case == "reply truncated":
        reply = '{"hasLatest":false,"downloadUrl":"%s"' % reply["downloadUrl"]
        expected = "Upgrade check response is not a JSON object"
    service.check_body = reply
    run = device.run()
    if expected is None:
        errors = device.messages("user.err")
        assert len(errors) == 1 and errors[0].startswith(FAILED_DOWNLOAD), errors
        expected = errors[0]
    assert_not_installed(device, run, expected)
    # Nothing ever went over plain HTTP.
    assert service.http_seen == []
    if expected in (NO_URL, NO_VERSION) or expected.startswith("Upgrade check response"):
        assert service.downloads() == []
    assert not [m for m in device.messages() if "SECRET-TOKEN" in m]


NO_DIGEST = "Update service offered no SHA-256 digest; relying on the verified https download"


def test_a_reply_without_a_digest_installs_over_https(device, service):
    # What the update service sends today: three members, no "sha256".
    service.check_body = offer(service, digest=...)
    run = device.run()
    assert run.returncode == 0, (run, device.messages())
    assert device.agent.read_bytes() == NEW_AGENT
    assert device.service_calls() == ["zembrik restart"]
    assert device.messages("user.err") == []
    assert device.messages("user.info").count(NO_DIGEST) == 1
    assert service.http_seen == []


@pytest.mark.parametrize("digest", [
    sha256(NEW_AGENT).upper(), sha256(NEW_AGENT)[:63], sha256(NEW_AGENT) + "0", "", " " + sha256(NEW_AGENT),
    [sha256(NEW_AGENT)], None, 7,
], ids=["upper case", "63 digits", "65 digits", "empty", "blank before", "list", "null", "number"])
def test_a_malformed_digest_fails_before_anything_is_downloaded(device, service, digest):
    service.check_body = offer(service)
    service.check_body["sha256"] = digest
    run = device.run()
    assert_not_installed(device, run, INTEGRITY)
    assert service.downloads() == []
    assert NO_DIGEST not in device.messages()


CHECK_LIMIT = 65536


def reply_of_size(reply: dict, size: int, shape: str) -> str:
    """`reply` as JSON text of exactly `size` bytes, grown by members of the given shape."""
    text = json.dumps(reply, separators=(",", ":"))[:-1]
    room = size - len(text)
    if shape == "numbers":
        text += ',"pad":[' + ",".join(["1"] * (room // 2 - 20)) + "]"
    elif shape == "members":
        text += "".join(',"k%d":1' % i for i in range(room // 12))
    elif shape == "escapes":
        text += ',"pad":"' + "\\n" * (room // 2 - 20) + '"'
    elif shape == "queries":
        text += ',"pad":[' + ",".join(['"?q"'] * (room // 5 - 20)) + "]"
    tail = ',"z":""}'
    text += tail[:-2] + "a" * (size - len(text) - len(tail)) + tail[-2:]
    assert len(text) == size
    return text


@pytest.mark.parametrize("shape", ["numbers", "members", "escapes", "queries"])
def test_a_reply_at_the_size_limit_is_read_quickly(device, service, shape):
    service.check_body = reply_of_size(offer(service), CHECK_LIMIT, shape)
    service.check_chunked = True
    run = device.run(timeout=30)
    assert run.returncode == 0, (run, device.messages("user.err"))
    assert device.agent.read_bytes() == NEW_AGENT
    # The request on loopback and the reading of the reply, with the update lock held.
    assert device.seconds_between("Checking for update", "Parsed upgrade check") < 1.5


@pytest.mark.parametrize("size, chunked", [(CHECK_LIMIT + 1, True), (300_000, True), (300_000, False)],
                         ids=["one byte over, chunked", "300 KB chunked", "300 KB with a length"])
def test_a_reply_over_the_size_limit_is_refused_quickly(device, service, size, chunked):
    service.check_body = reply_of_size(offer(service), size, "numbers")
    service.check_chunked = chunked
    start = time.monotonic()
    run = device.run(timeout=30)
    took = time.monotonic() - start
    assert_not_installed(device, run, f"Upgrade check response is larger than {CHECK_LIMIT} bytes")
    assert service.downloads() == []
    assert took < 5
    assert device.lock_is_free()


NOT_JSON = "Upgrade check response is not a JSON object"


@pytest.mark.parametrize("bad", [
    '{"hasLatest":false,}', '{"hasLatest":false "x":1}', '{"x":[1}', '{"x":{]}', '{"x":[1,]}', '{"x":01}', '{"x":1.}',
    '{"x":-}', '{"x":tru}', '{"x":"a"}{}', '{"x":"tab\there"}', '{"x":\f1}', '{"x":"\\q"}', '{"x"::1}', '["x"]',
    '{"x":1',
], ids=lambda text: text)
def test_a_reply_that_is_not_one_json_object_is_refused(device, service, bad):
    # The offer's members first, so that only the grammar of the rest decides.
    good = json.dumps(offer(service), separators=(",", ":"))
    service.check_body = good[:-1] + "," + bad[1:] if bad.startswith("{") else bad
    run = device.run()
    assert_not_installed(device, run, NOT_JSON)
    assert service.downloads() == []


def test_only_top_level_members_count_however_their_names_are_escaped(device, service):
    reply = offer(service)
    nested = {"hasLatest": True, "downloadUrl": service.https_url("/files/elsewhere")}
    service.check_body = json.dumps({"first": nested, **reply, "inner": nested, "list": [nested]})
    run = device.run()
    assert run.returncode == 0, device.messages()
    assert [d.path for d in service.downloads()] == ["/files/agent"]

    device.install(OLD_AGENT)
    service.check_body = json.dumps(reply)[:-1] + ', "has\\u004catest": true}'
    run = device.run()
    assert run.returncode == 0
    assert device.messages()[-1] == "Agent is already on the latest version. No update required."


def test_the_staged_binary_gets_ten_seconds_to_tell_its_version(device, service):
    service.check_body = offer(service, served=b"#!/bin/bash\nsleep 60\n")
    start = time.monotonic()
    run = device.run()
    took = time.monotonic() - start
    assert_not_installed(device, run, "Downloaded agent binary failed version check")
    assert 9 < took < 20


def test_a_failed_restart_is_an_error_after_the_install(device, service):
    service.check_body = offer(service)
    device.service_rc = 1
    run = device.run()
    assert run.returncode == 1
    assert device.agent.read_bytes() == NEW_AGENT
    assert device.messages("user.err") == ["Failed to restart zembrik service after replacement"]


def test_a_second_run_while_the_lock_is_held_does_nothing(device, service):
    service.check_body = offer(service)
    with open(device.lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        run = device.run()
    assert run.returncode == 0
    assert device.messages() == ["Another updater already holds the lock. Nothing to do."]
    assert service.checks() == [] and device.agent.read_bytes() == OLD_AGENT


def test_leftovers_of_a_killed_run_are_removed(device, service):
    (device.agent_dir / ".agent.update.4242").write_bytes(b"partial")
    run = device.run()
    assert run.returncode == 0
    assert device.staged_files() == []


@pytest.mark.parametrize("arch, version_output, query, shown_variant", [
    ("amd64", "1.0.26\nvariant: base\ncapabilities: \n", "currentVersion=1.0.26&architecture=amd64&variant=base",
     "base"),
    ("arm64", "1.0.26\nvariant: base+gpu\ncapabilities: \n",
     "currentVersion=1.0.26&architecture=arm64&variant=base%2Bgpu", "base+gpu"),
    ("aarch64", " 1.0.26 \n", "currentVersion=1.0.26&architecture=arm64", "pre-manifest"),
    ("armhf", "1.0.25\ncapabilities: a,b\nvariant:  lite \n", "currentVersion=1.0.25&architecture=armv7&variant=lite",
     "lite"),
])
def test_check_request_query(device, service, arch, version_output, query, shown_variant):
    device.arch = arch
    device.install(agent_printing(version_output))
    run = device.run()
    assert run.returncode == 0, device.messages()
    assert [c.query_string for c in service.checks()] == [query]
    version = query.split("&")[0].split("=")[1]
    msgs = device.messages()
    assert f"Current agent version: {version} (variant: {shown_variant})" in msgs
    assert f"Checking for update using {service.origin}/api/agents/upgrade-agent/check?{query}" in msgs


@pytest.mark.parametrize("arch, agent, message", [
    ("i386", OLD_AGENT, "Unsupported package architecture: i386"),
    ("", OLD_AGENT, "Unsupported package architecture: "),
    ("amd64", None, "Agent binary is missing or not executable at {agent}"),
    ("amd64", b"#!/bin/bash\nexit 0\n", "Could not determine current agent version"),
])
def test_device_checks_fail_before_any_request(device, service, arch, agent, message):
    device.arch = arch
    if agent is None:
        device.agent.unlink()
    else:
        device.install(agent)
    run = device.run()
    assert run.returncode == 1
    assert device.messages("user.err") == [message.format(agent=device.agent)]
    assert service.https_seen == []


def test_check_request_failure(device, service):
    # Nothing listens on the check address.
    device.script.write_text(device.script.read_text().replace(sh_quote(service.origin), sh_quote("https://127.0.0.1:1")))
    run = device.run()
    assert run.returncode == 1
    errors = device.messages("user.err")
    assert len(errors) == 1 and errors[0].startswith("Upgrade check request failed: curl: (7)"), errors
