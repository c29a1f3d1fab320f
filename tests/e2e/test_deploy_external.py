"""Deployments of external container images: the "deploy:advise" command with
"deploymentType": "external-container-image", end to end, for each way the
agent gets at the image: registry credentials of the "custom" and
"azure-container-registry" providers (the raw pull over the engine's socket),
a token of the fake cloud's Amazon ECR, and no credentials at all.

The engine pulls from Debian's docker-registry on the host's loopback:
ZEMBRIK_TEST_REGISTRY (user "user", password "pass") and, for the pull without
credentials, ZEMBRIK_TEST_REGISTRY_OPEN, a registry that asks for none. Both
must run in the host's network namespace, where the engine connects from;
scripts/run-e2e starts them. Without ZEMBRIK_TEST_REGISTRY_OPEN, a run in the
host's namespace starts one itself and a run in a private one skips that case.

The start of the container is faked by the test engine (this machine's engine
cannot start a privileged container); the create goes to the real engine."""

import os
import time

import pytest

from fakecloud import Reply
from fakecloud.builds import Builds
from loopback_registry import named_or_running_registry
from test_deploy import (GREETING, STOPPING, deploy, docker, engine, linked,  # noqa: F401
                         program_ids, registry)

REPOSITORY = "zembrik/busybox"
PULL_FAILED = ("error", "Deployment failed. Could not perform external image pull step successfully.")
ECR_KEY_ID = "AKIAFAKEECRDEPLOY001"
ECR_SECRET = "deploy/secret+key/of/the/fake/ecr"
ECR_ACCOUNT = "123456789012"


def pulling(reference):
    return ("info", f"Pulling external container image {reference}. This may take some time depending on its size.")


def external_manifest(build_id, program_id, provider, registry_host, reference, credentials=None):
    source = {"provider": provider, "registryHost": registry_host, "repositoryPath": "unused/path",
              "imageTag": "unused", "imageReference": reference}
    if credentials is not None:
        source["credentials"] = credentials
    return {
        "deploymentType": "external-container-image",
        "deviceName": "Line 4",
        "buildId": build_id,
        # The image name plays no part on this path.
        "program": {"id": program_id, "name": "External", "imageName": "not/this:one"},
        "imageSource": source,
        "accessibility": {"isVisibleOnDeviceAppScreen": True, "appIcon": "icon.png"},
    }


def in_host_netns() -> bool:
    try:
        return os.readlink("/proc/self/ns/net") == os.readlink("/proc/1/ns/net")
    except OSError:
        return False


@pytest.fixture(scope="module")
def open_registry(test_image):
    if not os.environ.get("ZEMBRIK_TEST_REGISTRY_OPEN") and not in_host_netns():
        pytest.skip("no registry without credentials in the host's network namespace (ZEMBRIK_TEST_REGISTRY_OPEN)")
    with named_or_running_registry("ZEMBRIK_TEST_REGISTRY_OPEN", "zbk-open-registry-", open_access=True) as host:
        yield host


def old_program(pid, test_image):
    docker("create", "--name", pid, "--label", "zembrik-test=1", test_image, "sleep", "3600")
    docker("start", pid)
    return docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()


def expect_deployed(builds, engine, build_id, pid, reference, old_id):
    """The whole road to the completed status; the container is created from
    the reference unchanged, with the image's own command and no bind."""
    assert builds.wait_status(build_id, timeout=120) == ["completed"], builds.events(build_id)
    new_id = docker("inspect", "-f", "{{.Id}}", pid).stdout.strip()
    assert new_id and new_id != old_id
    assert builds.lines(build_id) == [GREETING, pulling(reference), STOPPING,
                                      ("info", f"Starting container {new_id} on device."), ("info", "Done.")]
    create = engine.created_bodies()[-1]
    assert create["Image"] == reference
    assert "Cmd" not in create and "Binds" not in create["HostConfig"]
    assert create["HostConfig"]["Privileged"] is True
    assert create["Labels"]["zbk.app.appName"] == "External"
    assert create["Labels"]["zbk.app.appIcon"] == "icon.png"


def secrets_kept(agent, *secrets):
    text = agent.text()
    for secret in secrets:
        assert secret not in text


@pytest.mark.parametrize("provider,credentials", [
    ("custom", {"username": "user", "accessToken": "pass"}),
    ("azure-container-registry", {"clientId": "user", "clientSecret": "pass", "username": "ignored"}),
])
def test_pull_with_registry_credentials(cloud, linked, engine, registry, program_ids, test_image, provider,
                                        credentials):
    engine.fake_start = True
    pid = program_ids(provider)
    old_id = old_program(pid, test_image)
    agent = linked(programs=[{"id": pid, "name": "External", "hardRealtime": True}])
    builds = Builds(cloud)
    reference = f"{registry}/{REPOSITORY}:1.0"
    deploy(cloud, external_manifest("b-" + provider, pid, provider, registry, reference, credentials), "d-" + provider)
    expect_deployed(builds, engine, "b-" + provider, pid, reference, old_id)
    # With credentials the pull bypasses the engine client (DOCKER_HOST).
    assert not [p for m, p, b in engine.requests if "/images/create" in p]
    assert f"Attempting to pull image: {reference}" in agent.messages("INFO")
    assert f"Successfully pulled image: {reference}" in agent.messages("INFO")
    assert "Line 4" in (agent.workdir / "config" / "default.yml").read_text()
    secrets_kept(agent, "cGFzcw", "dXNlcjpwYXNz")  # "pass" and "user:pass" in Base64


def test_pull_with_an_amazon_ecr_token(cloud, linked, engine, registry, program_ids, test_image):
    engine.fake_start = True
    cloud.ecr.keys = {ECR_KEY_ID: ECR_SECRET}
    cloud.ecr.token = "user:pass"
    pid = program_ids("ecr")
    old_id = old_program(pid, test_image)
    agent = linked(programs=[{"id": pid, "name": "External"}])
    builds = Builds(cloud)
    reference = f"{registry}/{REPOSITORY}:latest"
    creds = {"awsAccountId": ECR_ACCOUNT, "region": "eu-west-1", "awsAccessKeyId": ECR_KEY_ID,
             "awsSecretAccessKey": ECR_SECRET}
    deploy(cloud, external_manifest("b-ecr", pid, "amazon-ecr", registry, reference, creds), "d-ecr")
    expect_deployed(builds, engine, "b-ecr", pid, reference, old_id)
    [call] = cloud.ecr.calls
    assert (call.region, call.access_key_id, call.registry_ids, call.signature_ok) == (
        "eu-west-1", ECR_KEY_ID, [ECR_ACCOUNT], True)
    secrets_kept(agent, ECR_SECRET, "dXNlcjpwYXNz")


def test_pull_without_credentials(cloud, linked, engine, open_registry, program_ids, test_image):
    """An untagged reference: the engine client pulls ":latest", and the
    container is created from the reference as given."""
    engine.fake_start = True
    pid = program_ids("open")
    old_id = old_program(pid, test_image)
    agent = linked(programs=[{"id": pid, "name": "External"}])
    builds = Builds(cloud)
    reference = f"{open_registry}/{REPOSITORY}"
    deploy(cloud, external_manifest("b-open", pid, "custom", open_registry, reference), "d-open")
    expect_deployed(builds, engine, "b-open", pid, reference, old_id)
    pulls = [p for m, p, b in engine.requests if "/images/create" in p]
    assert len(pulls) == 1 and "fromImage=" in pulls[0] and "%2Fzembrik%2Fbusybox%3Alatest" in pulls[0], pulls
    assert "tag=" not in pulls[0]
    assert f"Successfully pulled image: {reference}" in agent.messages("INFO")


def test_failures_leave_the_old_program_running(cloud, linked, engine, registry, program_ids, test_image):
    """A credential failure gives exactly its device record and its build-log
    line, and no pull; a failed pull gives its error line. Either way the old
    container keeps running and the build is marked failed."""
    engine.fake_start = True
    pid = program_ids("fail")
    old_id = old_program(pid, test_image)
    agent = linked(programs=[{"id": pid, "name": "External"}])
    builds = Builds(cloud)
    good = f"{registry}/{REPOSITORY}:1.0"
    credential_cases = [
        ("b-azure-none", "azure-container-registry", None,
         "imageSource.credentials is required for Azure Container Registry."),
        ("b-provider", "Docker-Hub", {"username": "user", "accessToken": "pass"},
         "Unsupported external container image provider 'Docker-Hub'."),
        ("b-ecr-region", "amazon-ecr", {"awsAccountId": ECR_ACCOUNT, "awsSecretAccessKey": "s3cr3t-value"},
         "imageSource.credentials.region is required."),
        ("b-ecr-bad-region", "amazon-ecr", {"awsAccountId": ECR_ACCOUNT, "region": "evil.example.com/x",
                                            "awsAccessKeyId": ECR_KEY_ID, "awsSecretAccessKey": "s3cr3t-value"},
         "imageSource.credentials.region is not a valid region."),
        ("b-ecr-refused", "amazon-ecr", {"awsAccountId": ECR_ACCOUNT, "region": "eu-west-1",
                                         "awsAccessKeyId": "AKIAUNKNOWN000000000", "awsSecretAccessKey": "s3cr3t-value"},
         None),
    ]
    for build_id, provider, creds, message in credential_cases:
        deploy(cloud, external_manifest(build_id, pid, provider, registry, good, creds), build_id)
        assert builds.wait_status(build_id, timeout=60) == ["failed"], builds.events(build_id)
        events = builds.events(build_id)
        assert len(events) == 3 and events[0] == ("log", *GREETING) and events[2] == ("status", "failed"), events
        kind, text = events[1][1], events[1][2]
        assert kind == "error" and text.startswith("Deployment failed. "), events
        got = text[len("Deployment failed. "):]
        if message is not None:
            assert got == message
        else:
            assert got.startswith("Could not authenticate with Amazon ECR: "), got
        # Exactly one device record of the failure, at error level.
        assert [r for r in agent.records() if r[1] == got] == [("ERROR", got)], agent.text()
    # Only the refused key reached the fake ECR; nothing was pulled.
    assert [c.access_key_id for c in cloud.ecr.calls] == ["AKIAUNKNOWN000000000"]
    assert agent.count(r"^Attempting to pull image") == 0
    assert not [p for m, p, b in engine.requests if "/images/create" in p]

    pull_cases = [
        # Wrong password: the raw pull's reply is refused.
        ("b-wrong", "custom", {"username": "user", "accessToken": "wrong"}, good),
        # Without credentials the registry refuses the engine client's pull.
        ("b-anonymous", "custom", None, good),
    ]
    for build_id, provider, creds, reference in pull_cases:
        deploy(cloud, external_manifest(build_id, pid, provider, registry, reference, creds), build_id)
        assert builds.wait_status(build_id, timeout=120) == ["failed"], builds.events(build_id)
        assert builds.events(build_id) == [("log", *GREETING), ("log", *pulling(reference)), ("log", *PULL_FAILED),
                                           ("status", "failed")], build_id
        assert docker("inspect", "-f", "{{.Id}} {{.State.Running}}", pid).stdout.split() == [old_id, "true"], build_id
    assert agent.count(r"^Failed to pull image: ") + agent.count(r"^Unexpected error while pulling image ") == 2
    assert not engine.created_bodies()
    secrets_kept(agent, "s3cr3t-value", "d3Jvbmc")  # "wrong" in Base64
