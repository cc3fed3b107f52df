"""push, pull, sync, status and verify against `s3://bucket/prefix` on a moto
server (installed with the test dependencies), one per test session."""

import os
import signal
import socket
import subprocess
import sys
import time
import uuid

import pytest

import _spindrel
from cloud_support import KEY, commit, hits

cloud = _spindrel.cloud


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="session")
def moto_endpoint():
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            assert server.poll() is None, "moto.server exited; is moto[server] installed?"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "moto.server did not listen"
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        os.kill(server.pid, signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(server.pid, signal.SIGKILL)
            server.wait()


@pytest.fixture
def bucket(moto_endpoint, monkeypatch):
    """A fresh bucket, with the "AWS_" variables pointing at the server."""
    for name in ("AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_DEFAULT_REGION", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_ENDPOINT", moto_endpoint)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    import boto3
    client = boto3.client("s3", endpoint_url=moto_endpoint, region_name="us-east-1")
    name = "b" + uuid.uuid4().hex[:12]
    client.create_bucket(Bucket=name)
    return client, name


def test_push_pull_verify_round_trip_through_s3(tmp_path, bucket):
    client, name = bucket
    store, fresh = tmp_path / "store", tmp_path / "fresh"
    remote = f"s3://{name}/team/stores/"
    commit(store, 0, 6)
    pushed = cloud.push(str(store), remote, KEY, include_text=True, include_lexical=True)
    assert pushed["pointer_published"] is True
    keys = [o["Key"] for o in client.list_objects_v2(Bucket=name)["Contents"]]
    assert f"team/stores/{KEY}.commit.json" in keys
    assert all(key.startswith("team/stores/") for key in keys)

    verified = cloud.verify(remote, KEY)
    assert verified["artifacts_verified"] == pushed["artifacts_written"]
    assert verified["bytes_verified"] == pushed["bytes_written"]
    pulled = cloud.pull(remote, str(fresh), KEY)
    assert pulled["document_count"] == 6
    assert hits(fresh) == hits(store)

    status = cloud.status(str(store), remote, KEY, include_text=True, include_lexical=True)
    assert (status["in_sync"], status["sidecar_present"]) == (True, True)
    # The object store as the local end: no sidecar to read there.
    reverse = cloud.status(remote, str(store), KEY)
    assert (reverse["sidecar_present"], reverse["sidecar_corrupt"]) == (False, False)
    # Store to store with the object store as the source: no sidecar anywhere.
    copy = tmp_path / "copy"
    assert cloud.push(remote, str(copy), KEY)["pointer_published"] is True
    assert (copy / "docs.commit.json").exists() and not (copy / "docs.fennimar").exists()
    commit(store, 6, 2)
    synced = cloud.sync(str(store), remote, KEY, include_text=True, include_lexical=True)
    assert (synced["action"], synced["classification"]) == ("push", "local_ahead")
    assert 0 < synced["bytes_written"] < pushed["bytes_written"]
    assert cloud.sync(str(fresh), remote, KEY)["action"] == "pull"
    assert hits(fresh) == hits(store)


def test_s3_failures_map_to_python_errors(tmp_path, bucket):
    client, name = bucket
    store = tmp_path / "store"
    commit(store, 0, 2)
    cloud.push(str(store), f"s3://{name}/p", KEY)
    artifact = next(o["Key"] for o in client.list_objects_v2(Bucket=name)["Contents"]
                    if "/docs.gen/" in o["Key"])
    client.put_object(Bucket=name, Key=artifact, Body=b"tampered")
    with pytest.raises(RuntimeError, match="failed checksum: manifest records"):
        cloud.verify(f"s3://{name}/p", KEY)
    with pytest.raises(FileNotFoundError, match="no committed generation to verify"):
        cloud.verify(f"s3://{name}/other", KEY)
    with pytest.raises(RuntimeError, match="has no bucket"):
        cloud.push(str(store), "s3:///x", KEY)
    with pytest.raises(RuntimeError):
        cloud.push(str(store), "s3://no-such-bucket-here/p", KEY)
