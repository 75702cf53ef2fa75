#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""compare.py: whole-process comparisons, files in the page cache, in
alternating runs (each run of the set is one run of every command, in turn),
medians of the wall-clock times and the largest peak RSS. Reports only, no
pass/fail.

  bench/compare.py verify [--build DIR] [--data DIR] [--runs N] [--out TSV] [--before [LABEL=]LIBDIR ...] [SIZE ...]
      quarnel (bench/verify_file: a policy trusting the chain's root, trace dropped),
      openssl dgst -sha256, osslsigncode verify and sbverify on the signed
      files DATA/signed-SIZE.efi that bench/make-data.sh made (sizes default
      to every such file). The peers verify against the chain's root
      (-CAfile, --cert), so that every side checks the signature and the chain.
      --before adds rows with the built-in policy (every step, refused at
      the top certificate's thumbprint) against each earlier library given
      and against this one, all started through env.
  bench/compare.py digest [--build DIR] [--data DIR] [--runs N] [--out TSV] [--size SIZE] [DIGEST ...]
      bench/hash_file (GetFileHash) against openssl dgst with the same digest
      (default: all five) on DATA/signed-SIZE.efi (default 1G).

Times are wall-clock around each process (one uncounted warm-up run each);
the peak RSS is "Maximum resident set size" of /usr/bin/time -v in one more
run. --out writes the medians as tab-separated rows for bench/plot.sh.
"""
import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

SUFFIX = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def size_key(name):
    m = re.fullmatch(r"(\d+)([KMG])", name)
    return int(m.group(1)) * SUFFIX[m.group(2)] if m else 0


def run_once(argv):
    """Runs argv with its output dropped; returns (seconds, status)."""
    start = time.perf_counter()
    status = subprocess.call(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, status


def with_library(libdir, argv):
    """argv run against the libquarnel.so.9 in libdir (env, so that the time
    of env's own exec is in the row; compare such rows with each other)."""
    return ["env", f"LD_LIBRARY_PATH={libdir}"] + argv


def peak_kib(argv):
    """Peak RSS of one run, as /usr/bin/time -v reports it (KiB); -1 without it."""
    if not os.access("/usr/bin/time", os.X_OK):
        return -1
    out = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True).stderr
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", out)
    return int(m.group(1)) if m else -1


def alternate(commands, runs):
    """commands: list of (name, argv). Returns {name: (median s, peak KiB, statuses)}."""
    times = {name: [] for name, _ in commands}
    statuses = {name: set() for name, _ in commands}
    for name, argv in commands:  # one warm-up run each, not counted
        run_once(argv)
    for _ in range(runs):
        for name, argv in commands:
            t, rc = run_once(argv)
            times[name].append(t)
            statuses[name].add(rc)
    return {name: (statistics.median(times[name]), peak_kib(argv), statuses[name]) for name, argv in commands}


def need(path, what):
    if not os.path.exists(path):
        sys.exit(f"compare.py: {path} missing ({what})")


def human(nbytes):
    for unit, div in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if nbytes >= div:
            return f"{nbytes / div:.0f} {unit}"
    return f"{nbytes} B"


def cmd_verify(args):
    driver = os.path.join(args.build, "bench", "verify_file")
    need(driver, "configure with -DQUARNEL_BUILD_BENCH=ON and build")
    root = os.path.join(args.data, "root.pem")
    need(root, "run bench/make-data.sh")
    sizes = args.sizes or sorted(
        (re.sub(r"^signed-|\.efi$", "", os.path.basename(p)) for p in glob.glob(os.path.join(args.data, "signed-*.efi"))),
        key=size_key)
    peers = [t for t in ("openssl", "osslsigncode", "sbverify") if shutil.which(t)]
    # quarnel trusts the same root as the peers, through a policy.
    thumb = os.path.join(args.data, "root.sha1")
    trust = ["-t", open(thumb).read().strip()] if os.path.exists(thumb) else []
    rows = []
    print(f"{'file':>8} {'tool':<30} {'median s':>10} {'ratio':>7} {'peak RSS':>10}  (ratio: quarnel / tool)")
    for size in sizes:
        path = os.path.join(args.data, f"signed-{size}.efi")
        need(path, "run bench/make-data.sh with this size")
        commands = [("quarnel", [driver] + trust + [path])]
        if args.before:
            # The same work on every side: the built-in policy, which refuses
            # the bench root at the very end, after every other step.
            for label, libdir in args.before:
                commands.append((f"quarnel built-in, {label}", with_library(libdir, [driver, path])))
            commands.append(("quarnel built-in, this build", with_library(args.build, [driver, path])))
        if "openssl" in peers:
            commands.append(("openssl dgst -sha256", ["openssl", "dgst", "-sha256", path]))
        if "osslsigncode" in peers:
            commands.append(("osslsigncode verify", ["osslsigncode", "verify", "-in", path, "-CAfile", root]))
        if "sbverify" in peers:
            commands.append(("sbverify", ["sbverify", "--cert", root, path]))
        result = alternate(commands, args.runs)
        ours = result["quarnel"][0]
        for name, _ in commands:
            t, kib, rc = result[name]
            ratio = "" if name.startswith("quarnel") else f"{ours / t:.2f}"
            print(f"{size:>8} {name:<30} {t:>10.4f} {ratio:>7} {kib:>7} KiB")
            rows.append((os.path.getsize(path), size, name, t, kib))
    write_rows(args.out, ("bytes", "size", "tool", "median_s", "peak_kib"), rows)


def cmd_digest(args):
    tool = os.path.join(args.build, "bench", "hash_file")
    need(tool, "configure with -DQUARNEL_BUILD_BENCH=ON and build")
    path = os.path.join(args.data, f"signed-{args.size}.efi")
    need(path, "run bench/make-data.sh with this size")
    digests = args.digests or ["md5", "sha1", "sha256", "sha384", "sha512"]
    rows = []
    print(f"{human(os.path.getsize(path))} file; ratio: hash_file / openssl dgst (below 1: faster)")
    print(f"{'digest':<8} {'hash_file s':>12} {'openssl s':>10} {'ratio':>7} {'hash_file RSS':>14} {'openssl RSS':>12}")
    for digest in digests:
        result = alternate([("hash_file", [tool, digest, path]), ("openssl", ["openssl", "dgst", f"-{digest}", path])],
                           args.runs)
        (a, ka, _), (b, kb, _) = result["hash_file"], result["openssl"]
        print(f"{digest:<8} {a:>12.4f} {b:>10.4f} {a / b:>7.3f} {ka:>10} KiB {kb:>8} KiB")
        rows.append((digest, a, b, a / b, ka, kb))
    write_rows(args.out, ("digest", "hash_file_s", "openssl_s", "ratio", "hash_file_kib", "openssl_kib"), rows)


def write_rows(out, header, rows):
    if not out:
        return
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        f.write("\t".join(header) + "\n")
        for r in rows:
            f.write("\t".join(f"{v:.6f}" if isinstance(v, float) else str(v) for v in r) + "\n")
    print(f"rows written to {out}")


def labelled(text):
    label, _, libdir = text.rpartition("=")
    return (label or "before", libdir)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    for name in ("verify", "digest"):
        s = sub.add_parser(name)
        s.add_argument("--build", default=os.environ.get("BUILD", "build/default"))
        s.add_argument("--data", default="build/bench-data")
        s.add_argument("--runs", type=int, default=7)
        s.add_argument("--out", default="")
    sub.choices["verify"].add_argument("--before", action="append", default=[], type=labelled,
                                       metavar="[LABEL=]LIBDIR",
                                       help="an earlier libquarnel.so.9's directory (repeatable): adds rows")
    sub.choices["verify"].add_argument("sizes", nargs="*")
    sub.choices["digest"].add_argument("--size", default="1G")
    sub.choices["digest"].add_argument("digests", nargs="*")
    args = p.parse_args()
    if args.runs < 1:
        sys.exit("compare.py: --runs must be at least 1")
    {"verify": cmd_verify, "digest": cmd_digest}[args.mode](args)


if __name__ == "__main__":
    main()
