"""The fake cloud's build endpoints (build-log lines and build statuses) and
bundle downloads, kept apart from the core fake cloud. Install them after each
reset of the cloud:

    builds = Builds(cloud)
    builds.serve_bundle("app.zip", zip_bytes)   # https://127.0.0.1:18443/bundles/app.zip
    ...
    builds.lines("b-1")     # [("info", "Received deployment request. ..."), ...]
    builds.statuses("b-1")  # ["failed"] or ["completed"]
"""

import time
from typing import Optional

from . import Reply

ADD_LOG = "/agent/authenticated/builds/add-log"
SET_FAILED = "/agent/authenticated/builds/set-status/failed"
SET_COMPLETED = "/agent/authenticated/builds/set-status/completed"
PREFIX = "[Agent] "


class Builds:
    def __init__(self, cloud, add_log_status: int = 200):
        self.cloud = cloud
        cloud.set_reply("POST", ADD_LOG, Reply(add_log_status, {}))
        cloud.set_reply("POST", SET_FAILED, Reply(200, {}))
        cloud.set_reply("POST", SET_COMPLETED, Reply(200, {}))

    def serve_bundle(self, name: str, data: bytes, status: int = 200) -> str:
        self.cloud.set_reply("GET", f"/bundles/{name}", Reply(status, data, content_type="application/zip"))
        return f"https://{self.cloud.host}:{self.cloud.port}/bundles/{name}"

    def events(self, build_id: Optional[str] = None) -> list:
        """Every build call in arrival order: ("log", type, message) or
        ("status", "failed" | "completed")."""
        out = []
        for r in list(self.cloud.requests):
            if r.path not in (ADD_LOG, SET_FAILED, SET_COMPLETED):
                continue
            body = r.json()
            if build_id is not None and body.get("buildId") != build_id:
                continue
            if r.path == ADD_LOG:
                message = body["message"]
                assert message.startswith(PREFIX), message
                out.append(("log", body["buildLogType"], message[len(PREFIX):]))
            else:
                out.append(("status", r.path.rsplit("/", 1)[1]))
        return out

    def lines(self, build_id: str) -> list:
        return [(e[1], e[2]) for e in self.events(build_id) if e[0] == "log"]

    def statuses(self, build_id: str) -> list:
        return [e[1] for e in self.events(build_id) if e[0] == "status"]

    def wait_status(self, build_id: str, timeout: float = 60) -> list:
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.statuses(build_id)
            if found:
                time.sleep(0.3)  # nothing may follow the status
                return self.statuses(build_id)
            time.sleep(0.05)
        raise AssertionError(f"no build status for {build_id}; events: {self.events(build_id)}")
