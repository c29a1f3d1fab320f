"""The local web server on the real agent: routes, headers, the app list from
real containers, the asset store and the header-logo upload."""

import ctypes
import hashlib
import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from agent_proc import DEFAULT_CONFIG, write_config
from fakecloud import Reply, login_reply
from web_client import (LOGO, WEB_PORT, jpeg, png, png_head, raw_exchange, request, status_of, wait_listening,
                        webp_vp8, webp_vp8l, webp_vp8x)

UI = Path(__file__).resolve().parents[2] / "src" / "web_server" / "ui"
PLAIN = "text/plain; charset=utf-8"


@pytest.fixture
def web(cloud, start_agent):
    """An agent whose web server is up; its assets live in state/assets."""
    agent = start_agent()
    wait_listening()
    agent.assets = agent.workdir / "state" / "assets"
    return agent


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def uploads_left(agent):
    return [p.name for p in agent.assets.iterdir() if p.name.startswith(".upload.")]


# ---- routes ----

@pytest.mark.parametrize("method, path, status, headers, body", [
    ("GET", "/", 200, [], (UI / "index.html").read_bytes()),
    ("POST", "/?x=1", 200, [], (UI / "index.html").read_bytes()),
    ("GET", "/index.html", 200, [("Content-Type", "text/html")], (UI / "index.html").read_bytes()),
    ("GET", "/assets/index.js", 200, [("Content-Type", "application/javascript")], (UI / "assets/index.js").read_bytes()),
    ("GET", "/assets//./index.css", 200, [("Content-Type", "text/css")], (UI / "assets/index.css").read_bytes()),
    ("GET", "/favicon.ico", 200, [("Content-Type", "application/octet-stream")], (UI / "favicon.ico").read_bytes()),
    ("GET", "/favicon-32x32.png", 200, [("Content-Type", "image/png")], (UI / "favicon-32x32.png").read_bytes()),
    ("GET", "/android-chrome-192x192.png", 200, [("Content-Type", "image/png")], UI / "android-chrome-192x192.png"),
    ("GET", "/android-chrome-512x512.png", 200, [("Content-Type", "image/png")], UI / "android-chrome-512x512.png"),
    ("GET", "/vite.svg", 200, [("Content-Type", "application/octet-stream")], UI / "vite.svg"),
    ("GET", "/assets", 404, [], b"Not Found"),
    ("GET", "/apps/", 404, [], b"Not Found"),
    ("GET", "/../etc/passwd", 404, [], b"Not Found"),
    ("GET", "/state?verbose=1", 200, [], b'{"state":"offline"}'),
    ("DELETE", "/state", 200, [], b'{"state":"offline"}'),
    ("GET", LOGO, 404, [("Content-Type", PLAIN)], b"No header logo set"),
    ("HEAD", LOGO + "?v=abc", 404, [("Content-Type", PLAIN)], b""),
    ("OPTIONS", LOGO, 405, [("Content-Type", PLAIN)], b"Method not allowed"),
    ("PATCH", LOGO, 405, [("Content-Type", PLAIN)], b"Method not allowed"),
    ("TRACE", LOGO, 405, [("Content-Type", PLAIN)], b"Method not allowed"),
    ("DELETE", LOGO, 200, [("Content-Type", "application/json")], b'{"ok":true,"removed":false}'),
])
def test_route_table(web, method, path, status, headers, body):
    ans = request(method, path)
    assert ans.status == status
    own = [(k, v) for k, v in ans.headers if k.lower() not in ("content-length", "connection")]
    assert own == headers
    assert ans.body == (body.read_bytes() if isinstance(body, Path) else body)
    if status == 404 and body == b"Not Found":
        web.wait_for(rf"^File not found: {path.replace('.', '[.]')}$")


def test_not_found_record_is_text(web):
    raw = raw_exchange(b"GET /caf\xc3\xa9-\xff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert status_of(raw) == 404
    web.wait_for('^File not found: /caf\u00e9-\ufffd$')


@pytest.mark.parametrize("target", [b"http://127.0.0.1:18523/state?x", b"HTTP://x/state", b"hTTpS://x:1/state"])
def test_absolute_form_target_routes_by_its_path(web, target):
    raw = raw_exchange(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert status_of(raw) == 200 and raw.endswith(b'{"state":"offline"}')


def test_head_carries_the_get_headers_without_a_body(web):
    get, head = request("GET", "/assets/index.js"), request("HEAD", "/assets/index.js")
    assert head.body == b"" and head.headers == get.headers
    assert int(head.header("Content-Length")) == len(get.body)


def test_online_state_follows_the_login(cloud, web):
    assert request("GET", "/state").body == b'{"state":"offline"}'
    cloud.set_reply("POST", "/agent/authenticate", Reply(200, login_reply()))
    deadline = time.time() + 15
    while request("GET", "/state").body != b'{"state":"online"}':
        assert time.time() < deadline, "never online"
        time.sleep(0.2)


# ---- apps ----

def my_apps(body: bytes, run_id: str):
    doc = json.loads(body)
    return doc["apps"]["deviceName"], [a for a in doc["apps"]["list"] if run_id in a["appUrl"]]


def test_apps_from_real_containers(web, containers):
    run_id = f"run{os.getpid()}"
    containers.make("app-one", labels={"zbk.app.appUrl": f"http://one.{run_id}:8080", "zbk.app.isVisible": "true",
                                       "zbk.app.appName": "One", "zbk.app.appIcon": "iVBORw0KGgo="})
    containers.make("app-two", labels={"zbk.app.appUrl": f"newtab=1;http://two.{run_id}", "zbk.app.isVisible": "True"})
    containers.make("app-off", state="exited",
                    labels={"zbk.app.appUrl": f"http://off.{run_id}", "zbk.app.isVisible": "true"})
    plain_one = containers.make("plain", labels={"zbk.app.appName": "no url"})

    ans = request("GET", "/apps")
    assert ans.status == 200
    assert ans.names()[:3] == ["Content-Type", "Cache-Control", "ETag"]
    assert ans.header("Content-Type") == "application/json" and ans.header("Cache-Control") == "no-cache"
    assert ans.header("ETag") == f'"{sha(ans.body)}"'
    name, apps = my_apps(ans.body, run_id)
    assert name == "Zembrik"
    assert sorted(apps, key=lambda a: a["appUrl"]) == [
        {"appIcon": "iVBORw0KGgo=", "appUrl": f"http://one.{run_id}:8080", "isVisible": True, "name": "One"},
        {"appIcon": "none", "appUrl": f"newtab=1;http://two.{run_id}", "isVisible": False, "name": "Unnamed"},
    ]
    assert b'{"appIcon":"iVBORw0KGgo=","appUrl":' in ans.body  # keys sorted, compact
    web.wait_for(r"^Container skipped due to missing required labels: .*no url")
    assert plain_one

    # The configuration is read again for every request.
    for text, expected in [('device_name: "Line 3"\n', "Line 3"), ('device_name: ""\n', "")]:
        write_config(web.workdir, DEFAULT_CONFIG + text)
        assert my_apps(request("GET", "/apps").body, run_id)[0] == expected


def test_apps_etag_matching(web, containers):
    containers.make("etag", labels={"zbk.app.appUrl": "http://etag", "zbk.app.isVisible": "true"})
    # Other suites may start containers meanwhile: retry until two reads agree.
    for _ in range(10):
        first = request("GET", "/apps")
        etag = first.header("ETag")
        answers = {inm: request("GET", "/apps", headers={"If-None-Match": inm})
                   for inm in [etag, "W/" + etag, "*", f'"nope", {etag}', '"nope"', ""]}
        if all(a.header("ETag") == etag for a in answers.values()):
            break
    for inm in [etag, "W/" + etag, "*", f'"nope", {etag}']:
        a = answers[inm]
        assert a.status == 304, inm
        assert [k for k in a.names() if k not in ("Content-Length",)] == ["Cache-Control", "ETag"]
        assert a.body == b""
    for inm in ['"nope"', ""]:
        assert answers[inm].status == 200 and answers[inm].body


def test_apps_failure_is_500(cloud, start_agent):
    agent = start_agent(env={"DOCKER_HOST": "unix:///nonexistent/docker.sock"})
    wait_listening()
    ans = request("GET", "/apps")
    assert (ans.status, ans.header("Content-Type"), ans.body) == (500, PLAIN, b"Failed to fetch app info")
    agent.wait_for(r"^Failed to list containers: ")


# ---- header logo ----

def test_logo_upload_serve_replace_remove(web):
    image = png(16, 16, size=1234)
    ans = request("POST", LOGO, body=image, headers={"Content-Type": "image/jpeg"})
    assert ans.status == 200 and ans.header("Content-Type") == "application/json"
    doc = json.loads(ans.body)
    assert list(doc) == ["bytes", "mime", "ok", "sha256", "uploadedAt"]
    assert (doc["bytes"], doc["mime"], doc["ok"], doc["sha256"]) == (1234, "image/png", True, sha(image))
    assert doc["uploadedAt"].endswith("+00:00")
    web.wait_for(rf"^Stored header logo: 1234 bytes, image/png, sha256={sha(image)}$")

    etag = f'"{sha(image)}"'
    get = request("GET", LOGO + "?v=" + sha(image))
    assert get.status == 200 and get.body == image
    assert [(k, v) for k, v in get.headers if k != "Content-Length"] == [
        ("Content-Type", "image/png"), ("X-Content-Type-Options", "nosniff"), ("Content-Disposition", "inline"),
        ("Cache-Control", "no-cache"), ("ETag", etag)]
    head = request("HEAD", LOGO)
    assert head.headers == get.headers and head.body == b""
    # Exact match only: no lists, no weak tags, no "*".
    assert request("GET", LOGO, headers={"If-None-Match": etag}).status == 304
    assert request("GET", LOGO, headers={"If-None-Match": etag}).names() == ["ETag"]
    for inm in ["W/" + etag, "*", f'"x", {etag}']:
        assert request("GET", LOGO, headers={"If-None-Match": inm}).status == 200, inm

    manifest = json.loads((web.assets / "assets.json").read_text())
    assert manifest["header-logo"]["ext"] == "png" and manifest["header-logo"]["bytes"] == 1234

    # Another kind replaces it and removes the old file.
    small = jpeg(64, 32)
    assert request("PUT", LOGO, body=small).status == 200
    assert sorted(p.name for p in web.assets.iterdir()) == ["assets.json", "header-logo.jpg"]
    assert json.loads((web.assets / "assets.json").read_text())["header-logo"]["ext"] == "jpg"
    assert request("GET", LOGO).header("Content-Type") == "image/jpeg"

    ans = request("DELETE", LOGO)
    assert (ans.status, ans.body) == (200, b'{"ok":true,"removed":true}')
    assert request("GET", LOGO).status == 404
    assert sorted(p.name for p in web.assets.iterdir()) == ["assets.json"]
    web.wait_for(r"^Removed the stored header logo\.$")


@pytest.mark.parametrize("body, status, text, log", [
    (b"", 400, "Empty request body", r"Header logo upload rejected: Empty$"),
    (b"\xef\xbb\xbf<SVG xmlns='http://www.w3.org/2000/svg'></SVG>", 415,
     "Unsupported image type. Use PNG, JPEG or WebP", r"Rejected an SVG upload: SVG executes inline script"),
    (b"GIF89a\x01\x00\x01\x00\x00\x00\x00", 415, "Unsupported image type. Use PNG, JPEG or WebP",
     r"Header logo upload rejected: UnsupportedType$"),
    (png_head(8193, 16), 422, "Image dimensions are too large", r"rejected: DimensionsTooLarge\(8193, 16\)$"),
    (png_head(0, 16), 422, "Image dimensions are too large", r"rejected: DimensionsTooLarge\(0, 16\)$"),
    (webp_vp8(9000, 10), 422, "Image dimensions are too large", r"rejected: DimensionsTooLarge\(9000, 10\)$"),
    (webp_vp8l(8193, 1), 422, "Image dimensions are too large", r"rejected: DimensionsTooLarge\(8193, 1\)$"),
    (webp_vp8x(1, 8193), 422, "Image dimensions are too large", r"rejected: DimensionsTooLarge\(1, 8193\)$"),
    (jpeg(8193, 8193), 422, "Image dimensions are too large", r"rejected: DimensionsTooLarge\(8193, 8193\)$"),
])
def test_upload_rejections(web, body, status, text, log):
    ans = request("POST", LOGO, body=body)
    assert (ans.status, ans.header("Content-Type"), ans.body.decode()) == (status, PLAIN, text)
    web.wait_for(log)
    if status == 415:
        web.wait_for(r"^Header logo upload rejected: UnsupportedType$")
    if b"GIF" in body:
        assert web.count("Rejected an SVG upload") == 0
    assert not (web.assets / "assets.json").exists()
    assert uploads_left(web) == []


@pytest.mark.parametrize("body, mime", [
    (webp_vp8(300, 200), "image/webp"), (webp_vp8l(8192, 8192), "image/webp"), (webp_vp8x(640, 480), "image/webp"),
    (jpeg(1920, 1080), "image/jpeg"), (png(8192, 1), "image/png"),
])
def test_upload_accepts_dimensions_within_bounds(web, body, mime):
    ans = request("POST", LOGO, body=body)
    assert ans.status == 200, ans.body
    assert json.loads(ans.body)["mime"] == mime


def test_three_jpeg_bytes_are_accepted_on_the_size_cap(web):
    ans = request("POST", LOGO, body=b"\xff\xd8\xff")
    assert ans.status == 200
    web.wait_for(r"^Could not read Jpeg dimensions from the first 262144 bytes; accepting on the size cap alone\.$")


def test_announced_size_over_the_cap_is_refused_unread(web):
    head = (f"POST {LOGO} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485761\r\n\r\n").encode()
    started = time.time()
    raw = raw_exchange(head + b"\x89PNG", timeout=5)
    assert status_of(raw) == 413 and raw.endswith(b"Image exceeds the maximum upload size")
    assert time.time() - started < 4, "the server waited for the body"
    assert web.count("Header logo upload rejected") == 0
    assert uploads_left(web) == []


def test_exact_cap_is_accepted_and_chunked_overflow_is_refused(web):
    exact = png(16, 16, size=10485760)
    ans = request("POST", LOGO, body=exact)
    assert ans.status == 200 and json.loads(ans.body)["bytes"] == 10485760
    assert request("GET", LOGO).body == exact

    def chunks():
        yield png(16, 16)
        for _ in range(10):  # the cap plus the PNG's own bytes
            yield b"\x00" * (1 << 20)

    ans = request("POST", LOGO, body=chunks())  # no length: http.client sends it chunked
    assert (ans.status, ans.body) == (413, b"Image exceeds the maximum upload size")
    web.wait_for(r"Header logo upload rejected: TooLarge$")
    assert uploads_left(web) == []
    assert request("GET", LOGO).body == exact  # the stored logo is untouched


def test_cross_origin_changes_are_refused(web):
    stored = png(8, 8)
    evil = {"Origin": "http://evil.example", "Host": f"127.0.0.1:{WEB_PORT}"}
    ans = request("POST", LOGO, body=stored, headers=evil)
    assert ans.status == 403
    assert request("GET", LOGO).status == 404
    own = {"Origin": f"http://127.0.0.1:{WEB_PORT}"}
    assert request("POST", LOGO, body=stored, headers=own).status == 200
    for method in ("DELETE", "PUT"):
        assert request(method, LOGO, body=b"" if method == "DELETE" else png(4, 4), headers=evil).status == 403
    assert request("GET", LOGO).body == stored
    assert request("GET", "/apps", headers=evil).status in (200, 500)  # reads stay open


@pytest.mark.parametrize("method, host, status", [
    ("DELETE", "attacker.example:18523", 403),
    ("POST", "attacker.example:18523", 403),
    ("PUT", "attacker.example", 403),
    ("DELETE", "localhost.attacker.example:18523", 403),
    ("DELETE", "127.0.0.1.nip.io:18523", 403),
    ("DELETE", "", 403),
    ("DELETE", "127.0.0.1:18523", 200),
    ("DELETE", "[::1]:18523", 200),
    ("DELETE", "LocalHost:18523", 200),
    ("POST", socket.gethostname() + ":18523", 200),
    ("DELETE", socket.gethostname().upper() + ".local", 200),
])
def test_state_changes_need_a_host_that_names_the_device(web, method, host, status):
    """A page whose name was rebound to the device's address is same-origin
    by Origin and Host alike; only the Host's name gives it away."""
    headers = {"Host": host, "Origin": f"http://{host}"}
    ans = request(method, LOGO, body=png(4, 4) if method != "DELETE" else None, headers=headers)
    assert ans.status == status, ans.body
    if method != "DELETE":
        assert request("GET", LOGO).status == (200 if status == 200 else 404)


def test_failed_manifest_write_keeps_the_previous_logo(web):
    first = png(8, 8)
    assert request("POST", LOGO, body=first).status == 200
    manifest = web.assets / "assets.json"
    before = manifest.read_bytes()
    subprocess.run(["chattr", "+i", str(manifest)], check=True)
    try:
        ans = request("POST", LOGO, body=png(9, 9))  # same extension: the rename would replace the file
        assert (ans.status, ans.body) == (500, b"Could not store the image")
        get = request("GET", LOGO)
        assert (get.status, get.body, get.header("ETag")) == (200, first, f'"{sha(first)}"')
        assert manifest.read_bytes() == before
        # The failure names the step of the manifest's replacement that failed.
        web.wait_for(r'^Header logo upload rejected: Io\("rename \\"state/assets/\.assets\.json\.tmp-\w+\\": '
                     r'Operation not permitted \(os error 1\)"\)$')
    finally:
        subprocess.run(["chattr", "-i", str(manifest)], check=True)
    assert sorted(p.name for p in web.assets.iterdir()) == ["assets.json", "header-logo.png"]


def inotify_access_watch(path):
    """A non-blocking inotify descriptor that reports reads of `path`."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0
    assert libc.inotify_add_watch(fd, str(path).encode(), 0x00000001) >= 0  # IN_ACCESS
    return fd


def was_read(fd):
    time.sleep(0.2)
    try:
        return len(os.read(fd, 65536)) > 0
    except BlockingIOError:
        return False


def test_revalidation_does_not_read_the_logo(web):
    image = png(64, 64, size=300000)
    assert request("POST", LOGO, body=image).status == 200
    etag = f'"{sha(image)}"'
    fd = inotify_access_watch(web.assets / "header-logo.png")
    try:
        for _ in range(3):
            assert request("GET", LOGO, headers={"If-None-Match": etag}).status == 304
            head = request("HEAD", LOGO)
            assert (head.status, head.header("ETag")) == (200, etag)
        assert not was_read(fd), "a revalidation read the stored file"
        get = request("GET", LOGO)
        assert (get.body, get.header("ETag")) == (image, etag)
        assert was_read(fd)  # the watch does see reads
    finally:
        os.close(fd)


def test_stored_header_value_that_cannot_be_sent_is_500(web):
    web.assets.mkdir(parents=True, exist_ok=True)
    data = png(4, 4)
    (web.assets / "header-logo.png").write_bytes(data)
    entry = {"ext": "png", "mime": "image/png\r\nSet-Cookie: x=1", "sha256": sha(data), "bytes": len(data),
             "uploaded_at": "2026-01-01T00:00:00+00:00"}
    (web.assets / "assets.json").write_text(json.dumps({"header-logo": entry}))
    ans = request("GET", LOGO)
    assert (ans.status, ans.body) == (500, b"Failed to build response")
    assert ans.header("Set-Cookie") is None


# ---- start-up ----

def test_startup_sweeps_stale_uploads(cloud, start_agent, tmp_path):
    wd = tmp_path / "agent0"
    assets = wd / "state" / "assets"
    assets.mkdir(parents=True)
    # Uploads in progress and a manifest rewrite that a crash cut short.
    for name in (".upload.1.0", ".upload.77.3", ".assets.json.tmp-k3j4h5g6f7d8"):
        (assets / name).write_bytes(b"x")
    (assets / "assets.json").write_text("{}")
    agent = start_agent(workdir=wd)
    agent.wait_for(r'^Cleared 3 stale upload temp file\(s\) from "state/assets"\.$')
    assert sorted(p.name for p in assets.iterdir()) == ["assets.json"]
    # The web server starts after the version line and the sweep.
    msgs = agent.messages()
    assert msgs.index("Agent version 1.0.26") < next(i for i, m in enumerate(msgs) if m.startswith("Cleared 3"))


def test_unusable_asset_dir_is_a_warning_and_the_server_still_runs(cloud, start_agent, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    agent = start_agent(env={"ZEMBRIK_ASSETS_DIR": str(blocker / "assets")})
    agent.wait_for(r"^Could not create asset directory .*/file/assets: .*\. Header logo upload will be unavailable\.$")
    wait_listening()
    ans = request("POST", LOGO, body=png(4, 4))
    assert (ans.status, ans.body) == (500, b"Could not store the image")
    agent.wait_for(r'^Header logo upload rejected: Io\("create ')


def test_port_in_use_ends_only_the_web_server(cloud, start_agent):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", WEB_PORT))
    blocker.listen(1)
    try:
        agent = start_agent()
        agent.wait_for(rf"^Web server error: could not bind 0\.0\.0\.0:{WEB_PORT}: ")
        time.sleep(0.5)
        assert agent.proc.poll() is None
    finally:
        blocker.close()


# ---- what a client may hold ----

@pytest.mark.parametrize("size, status", [(8192, 200), (8193, 431), (8241, 431), (9000, 431)])
def test_head_limit_is_exact(web, size, status):
    """The whole head, request line to the blank line, sent in one piece."""
    start = b"GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: "
    head = start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"
    assert len(head) == size
    assert status_of(raw_exchange(head)) == status


def test_connection_count_is_bounded(web):
    held = [socket.create_connection(("127.0.0.1", WEB_PORT), timeout=5) for _ in range(64)]
    try:
        time.sleep(0.3)
        extra = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=5)
        extra.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            assert extra.recv(100) == b""  # closed at once
        except ConnectionResetError:
            pass
        extra.close()
    finally:
        for s in held:
            s.close()
    time.sleep(0.3)
    assert request("GET", "/state").status == 200


def test_one_address_cannot_lock_out_another(web):
    """80 connections from one address hold unfinished request heads; another
    address on the network is still answered at once."""
    held = []
    try:
        for _ in range(80):
            try:
                s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=5)
                s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n")
                held.append(s)
            except OSError:
                pass
        time.sleep(0.5)
        for _ in range(10):
            status, took = answered_from("127.0.0.2", "/state")
            assert status == 200 and took < 5, (status, took)
            # The crowd tries to take the slot back.
            try:
                s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=5)
                s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n")
                held.append(s)
            except OSError:
                pass
    finally:
        for s in held:
            s.close()


def answered_from(address: str, path="/", timeout=5):
    """(status, seconds) of one request from `address`; status 0 when the
    connection was closed or reset without an answer."""
    started = time.time()
    s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=timeout, source_address=(address, 0))
    raw = b""
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        while chunk := s.recv(4096):
            raw += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    finally:
        s.close()
    return status_of(raw), time.time() - started


@pytest.mark.parametrize("addresses, each", [(4, 16), (16, 4)])
def test_several_addresses_within_their_share_cannot_lock_out_another(cloud, start_agent, addresses, each):
    """64 unfinished request heads from several addresses, none holding more
    than its share of 16, fill the table. A newcomer from another address is
    answered all the same, and so are the tunnel's own requests to the page:
    the head that has waited longest makes room, whatever its address."""
    cloud.set_reply("POST", "/agent/authenticate", Reply(200, login_reply()))
    agent = start_agent()
    agent.wait_for(r"^Tellary tunnel connected$", timeout=20)
    wait_listening()
    tunnel = cloud.tunnel
    tunnel.wait_live("producer")
    crowd = [f"127.0.1.{a + 1}" for a in range(addresses)]
    held = []

    def hold(address):
        s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=5, source_address=(address, 0))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        held.append((address, s))

    try:
        for _ in range(each):
            for address in crowd:
                hold(address)
        time.sleep(0.5)
        for turn in range(8):
            if turn % 2 == 0:
                status, seconds = answered_from("127.0.2.1")
                assert status == 200 and seconds < 5, (turn, status, seconds)
            else:
                tunnel.send_request({"request_id": f"r-{turn}", "forward_url": f"http://127.0.0.1:{WEB_PORT}",
                                     "method": "GET", "path": "/"}, f"m-{turn}")
                r = tunnel.wait_response(f"r-{turn}")
                assert r["status"] == 200, (turn, r)
            # The crowd takes the place back, from the address that lost it:
            # the oldest head.
            time.sleep(0.2)
            address, s = held.pop(0)
            s.close()
            hold(address)
    finally:
        for _, s in held:
            s.close()


def test_stalls_and_idle_clients_time_out(web):
    """30 s limits: an upload stalled mid-body gets 408, one whose pieces are
    29 s apart is stored, an idle connection is closed. Run side by side."""
    image = png(16, 16, size=5000)
    results = {}

    def stalled():
        head = f"POST {LOGO} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(image)}\r\n\r\n".encode()
        started = time.time()
        results["stalled"] = (raw_exchange(head + image[:1000], timeout=45), time.time() - started)

    def slow():
        head = f"POST {LOGO} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(image)}\r\nConnection: close\r\n\r\n"

        def rest(s):
            time.sleep(29)
            s.sendall(image[1000:])
        results["slow"] = raw_exchange(head.encode() + image[:1000], timeout=45, then=rest)

    def idle():
        s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=45)
        started = time.time()
        data = s.recv(10)
        results["idle"] = (data, time.time() - started)
        s.close()

    threads = [threading.Thread(target=f) for f in (stalled, slow, idle)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    raw, waited = results["stalled"]
    assert status_of(raw) == 408 and raw.endswith(b"Upload timed out")
    assert 29 < waited < 40
    assert status_of(results["slow"]) == 200, results["slow"]
    data, waited = results["idle"]
    assert data == b"" and 29 < waited < 40
    web.wait_for(r"Header logo upload rejected: Stalled$")
    assert uploads_left(web) == []


def test_concurrent_app_list_requests_all_get_the_list(web, containers):
    run_id = f"conc{os.getpid()}"
    containers.make("conc", labels={"zbk.app.appUrl": f"http://{run_id}", "zbk.app.isVisible": "true"})
    answers = []

    def fetch():
        a = request("GET", "/apps")
        answers.append((a.status, my_apps(a.body, run_id)[1] if a.status == 200 else None))

    threads = [threading.Thread(target=fetch) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(answers) == 40
    assert all(status == 200 and apps and apps[0]["appUrl"] == f"http://{run_id}" for status, apps in answers)


def test_expect_continue_is_answered_only_when_the_body_is_wanted(web):
    image = png(8, 8, size=3000)

    def send_after_continue(s):
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(image)

    head = f"POST {LOGO} HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: {len(image)}\r\nConnection: close\r\n\r\n"
    raw = raw_exchange(head.encode(), then=send_after_continue)
    assert status_of(raw) == 200, raw
    too_big = f"POST {LOGO} HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 10485761\r\n\r\n"
    raw = raw_exchange(too_big.encode(), timeout=5)
    assert raw.startswith(b"HTTP/1.1 413 ")
