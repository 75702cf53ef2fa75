#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""dask_scan.py: verifies every PE file under one or more trees on a
dask.distributed cluster with the quarnel module, and prints one line per
file (CSV, or JSON lines with --json), in the sorted order of the walk.

Without --scheduler a LocalCluster is started on this machine (--workers
processes); with --scheduler tcp://HOST:8786 the files are verified on that
cluster, whose workers must be able to import quarnel and read the paths
(a shared file system, or the same tree on every worker).

The Policy is built here first, so that a policy the library refuses stops
the scan before any work is sent; it is then scattered to every worker,
which unpickles it once (a Policy pickles as its arguments, its anchors as
their bytes) and verifies every batch it is given with that one object.

    dask_scan.py [--scheduler ADDR | --workers N] [--json] [--all]
                 [--publisher NAME ... | --any-publisher] [--trust HEX ...]
                 [--trust-pem FILE ...] [--builtin-roots] [--time WHEN]
                 [--signatures first|any|all] [--batch N] TREE ...

Exit status: 0 when every PE file verified, 1 when one did not, 2 for bad
options.
"""
import argparse
import csv
import json
import os
import sys

import quarnel

FIELDS = ["file", "status", "code", "publisher", "signer_sha1", "digest", "signature", "signing_time",
          "checked_at", "time_source", "reason"]


def walk(trees):
    """Every regular file under |trees|, in sorted order; links are not followed."""
    for tree in trees:
        if os.path.isfile(tree):
            yield tree
            continue
        for root, dirs, files in os.walk(tree):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    yield path


def batches(items, size):
    batch = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def row(path, result):
    return {
        "file": path,
        "status": result.status,
        "code": result.code,
        "publisher": result.publisher,
        "signer_sha1": result.signer_sha1,
        "digest": result.digest,
        "signature": result.signature,
        "signing_time": result.signing_time.isoformat() if result.signing_time else None,
        "checked_at": result.checked_at.isoformat() if result.checked_at else None,
        "time_source": result.time_source,
        "reason": result.reason,
    }


def verify_batch(policy, paths, every_file):
    """Runs on a worker: the rows of |paths| (files that are not PE images
    left out unless |every_file|), verified on the worker's threads."""
    rows = []
    for path, result in policy.verify_many(paths, jobs=min(len(paths), os.cpu_count() or 1)):
        if every_file or result.status != "not_pe":
            rows.append(row(path, result))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description="Verify every PE file under TREE on a Dask cluster.")
    parser.add_argument("trees", nargs="+", metavar="TREE")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="the address of a running scheduler (tcp://host:8786)")
    where.add_argument("--workers", type=int, default=None, help="worker processes of the LocalCluster")
    parser.add_argument("--json", action="store_true", help="JSON lines instead of CSV")
    parser.add_argument("--all", action="store_true", help="also list files that are not PE images")
    parser.add_argument("--publisher", action="append", default=[])
    parser.add_argument("--any-publisher", action="store_true")
    parser.add_argument("--trust", action="append", default=[], help="a SHA-1 or SHA-256 thumbprint")
    parser.add_argument("--trust-pem", action="append", default=[], help="a PEM (or DER) file of anchors")
    parser.add_argument("--builtin-roots", action="store_true")
    parser.add_argument("--time", default=None, help="now, signing, auto or Unix seconds (default: no dates)")
    parser.add_argument("--signatures", default="any", choices=["first", "any", "all"])
    parser.add_argument("--batch", type=int, default=64, help="files per task")
    args = parser.parse_args(argv)

    when = args.time
    if when is not None and when.isdigit():
        when = int(when)
    try:
        policy = quarnel.Policy(publishers=args.publisher, any_publisher=args.any_publisher, thumbprints=args.trust,
                                anchors=args.trust_pem, builtin_roots=args.builtin_roots, time=when,
                                signatures=args.signatures)
    except (quarnel.PolicyError, OSError) as e:
        print("dask_scan.py: %s" % e, file=sys.stderr)
        return 2

    # Imported here so that --help and a refused policy need no Dask.
    from dask.distributed import Client, LocalCluster

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, dashboard_address=None)
        client = Client(cluster)
    status = 0
    try:
        shared = client.scatter(policy, broadcast=True, hash=False)
        futures = [client.submit(verify_batch, shared, batch, args.all, pure=False)
                   for batch in batches(walk(args.trees), max(1, args.batch))]
        out = csv.DictWriter(sys.stdout, FIELDS, lineterminator="\n") if not args.json else None
        if out is not None:
            out.writeheader()
        for future in futures:  # in the order of the walk
            for r in future.result():
                if r["status"] != "verified":
                    status = 1
                if out is not None:
                    out.writerow(r)
                else:
                    sys.stdout.write(json.dumps(r) + "\n")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
