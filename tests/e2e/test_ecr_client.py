"""The agent's Amazon ECR client (GetAuthorizationToken) over TLS against the
fake cloud's ECR, through the test build's compiled-in endpoint. The fake
checks each request's Signature Version 4 on its own. The client is driven by
the test build's ecr_client_check program, which sits beside the test agent."""

import os
import subprocess
from pathlib import Path

KEY_ID = "AKIAFAKEECR0EXAMPLE1"
SECRET = "fake/secret+key/for/the/ecr/test"
TOKEN = "AWS:registry:password:with:colons"


def test_signed_get_authorization_token(cloud, agent_binary, test_ca, tmp_path):
    _, ca_file = test_ca
    check = Path(agent_binary).parent / "ecr_client_check"
    cloud.ecr.keys = {KEY_ID: SECRET}
    cloud.ecr.token = TOKEN
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "SSL_CERT_FILE": str(ca_file),
        "ZEMBRIK_FAKE_ECR_KEY_ID": KEY_ID,
        "ZEMBRIK_FAKE_ECR_SECRET": SECRET,
        "ZEMBRIK_FAKE_ECR_TOKEN": TOKEN,
    }
    run = subprocess.run([str(check)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "ecr_client_check: passed" in run.stdout, run.stdout

    good, wrong = cloud.ecr.calls
    assert (good.region, good.access_key_id, good.registry_ids, good.signature_ok) == (
        "eu-west-1", KEY_ID, ["123456789012"], True)
    assert (wrong.access_key_id, wrong.signature_ok) == (KEY_ID, False)
    for call in (good, wrong):
        headers = {k.lower(): v for k, v in call.raw_headers}
        assert headers["content-type"] == "application/x-amz-json-1.1"
        assert headers["host"] == "127.0.0.1:18443"
        assert SECRET not in str(call.raw_headers)
