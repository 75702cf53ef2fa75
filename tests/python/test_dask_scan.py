# SPDX-License-Identifier: Apache-2.0
"""test_dask_scan.py: examples/dask_scan.py over tests/data on a 2-worker
LocalCluster it starts itself (CSV), and on a cluster started here and given
by its scheduler's address (JSON lines); every row against the module's own
verdict in this process."""
import csv
import io
import json
import os
import subprocess
import sys

import pytest

import quarnel
from conftest import DEBIAN_SIGNER, DEBIAN_THUMBPRINT

OPTIONS = ["--publisher", DEBIAN_SIGNER, "--trust", DEBIAN_THUMBPRINT]


def example():
    return os.path.join(os.environ.get("QUARNEL_EXAMPLES") or pytest.skip("QUARNEL_EXAMPLES is not set"),
                        "dask_scan.py")


def expected(data_dir):
    policy = quarnel.Policy(publishers=[DEBIAN_SIGNER], thumbprints=[DEBIAN_THUMBPRINT])
    files = sorted(os.path.join(data_dir, f) for f in os.listdir(data_dir) if f.endswith(".signed"))
    return {f: policy.verify(f) for f in files}


def run(args):
    p = subprocess.run([sys.executable, example(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=600)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_local_cluster_csv(data_dir):
    status, out, err = run(["--workers", "2", *OPTIONS, data_dir])
    rows = list(csv.DictReader(io.StringIO(out)))
    want = expected(data_dir)
    # The PE files of the tree, in sorted order; the PEM files of
    # tests/data/retired-roots are not PE images and are left out.
    assert [r["file"] for r in rows] == list(want), err
    for r in rows:
        w = want[r["file"]]
        assert (r["status"], int(r["code"]), r["publisher"], r["reason"]) == (
            w.status, w.code, w.publisher, w.reason or ""), r
    # the two fwupd images verify; shim and the shim fallback are from other publishers
    assert [os.path.basename(r["file"]) for r in rows if r["status"] == "verified"] == [
        "fwupdaa64.efi.signed", "fwupdx64.efi.signed"]
    assert status == 1  # some files are not from the expected publisher


def test_scheduler_address_json(data_dir):
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        status, out, err = run(["--scheduler", cluster.scheduler_address, "--json", "--all", *OPTIONS, data_dir])
    rows = [json.loads(line) for line in out.split("\n")[:-1]]
    by_file = {r["file"]: r for r in rows}
    for f, w in expected(data_dir).items():
        assert (by_file[f]["status"], by_file[f]["signer_sha1"]) == (w.status, w.signer_sha1), err
    # With --all the files that are not PE images are listed too.
    assert any(r["status"] == "not_pe" for r in rows), rows
    assert status == 1


def test_a_refused_policy_stops_before_the_cluster(data_dir):
    status, out, err = run(["--trust", "00" * 20, data_dir])
    assert status == 2 and out == ""
    assert err == "dask_scan.py: thumbprints[0]: Policy refused: the thumbprint is all zero\n"
