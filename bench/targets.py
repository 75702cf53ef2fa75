#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""targets.py: the performance targets, one subcommand each, every figure a
ratio of alternating runs measured in the same run (the machine is shared).
Reports only, no pass/fail; the target each ratio is held against is
printed beside it. `all` runs every one in turn.

  bench/targets.py small  [--runs N]   one 64 KiB file, whole process, anchor as PEM:
                                       quarnel-verify against sbverify --cert, osslsigncode
                                       -CAfile and the C driver (verify_file -p)
  bench/targets.py trust  [--runs N]   1,000 small files, -j 1: with the CA bundle as
                                       anchors against without it; osslsigncode, one file
  bench/targets.py inproc [--runs N]   in process, 64 KiB file whose root is trusted,
                                       against its floor (verify_bench)
  bench/targets.py large  [--runs N]   256 MiB: whole process against the bare read and
                                       SHA-256 loop (read_hash); VerifyMemory against SHA-256
                                       over the buffer (large_bench)
  bench/targets.py dual   [--runs N]   dual-signed 256 MiB, every signature judged: in process
                                       and whole process against SHA-1 + SHA-256 over its bytes
                                       read once; the bytes read (strace)
  bench/targets.py jobs   [--runs N]   -j N over 1,000 files: speed-up at N = 8 (and the core
                                       count), output byte-identical to -j 1
  bench/targets.py all    [--runs N] [--out TSV]

Common options: --build DIR (default $BUILD or build/default), --data DIR
(default build/bench-data, from bench/make-data.sh DIR 64K 256M), --bundle
PEM (default /etc/ssl/certs/ca-certificates.crt), --size SIZE of the large
files (default 256M), --files K of the small ones (default all), --min-time
S per in-process figure (default 0.5). --out writes one row per figure
(target, what, value, goal). --also LABEL=BUILD (repeatable) adds another
build's quarnel-verify to small, trust and jobs, in the same alternating runs.
"""
import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import alternate, run_once  # noqa: E402

ROWS = []


def need(path, what):
    if not os.path.exists(path):
        sys.exit(f"targets.py: {path} missing ({what})")


def tool_of(build):
    path = os.path.join(build, "tools", "quarnel-verify", "quarnel-verify")
    need(path, "build tools/quarnel-verify")
    return path


def tool(args):
    return tool_of(args.build)


def bench_program(args, name):
    path = os.path.join(args.build, "bench", name)
    need(path, "configure with -DQUARNEL_BUILD_BENCH=ON and build")
    return path


def report(target, what, value, goal, fmt="{:.3f}"):
    mark = "" if goal is None else (" (target <= {})".format(goal[1]) if goal[0] == "max"
                                    else " (target >= {})".format(goal[1]))
    print(f"  T{target} {what:<58} {fmt.format(value)}{mark}")
    ROWS.append((target, what, value, "" if goal is None else f"{goal[0]} {goal[1]}"))


def show_times(result, names):
    for name in names:
        t, kib, rc = result[name]
        print(f"    {name:<52} {t * 1000:>9.2f} ms  {kib:>7} KiB  exit {sorted(rc)}")


def cmd_small(args):
    root = os.path.join(args.data, "root.pem")
    path = os.path.join(args.data, "signed-64K.efi")
    need(path, "bench/make-data.sh DIR 64K")
    tools = [("", tool(args))] + [(f" ({label})", tool_of(build)) for label, build in args.also]
    commands = [(f"quarnel-verify{label} --trust-pem", [t, "--trust-pem", root, path]) for label, t in tools]
    commands.append(("verify_file -p (C driver)", [bench_program(args, "verify_file"), "-p", root, path]))
    if shutil.which("sbverify"):
        commands.append(("sbverify --cert", ["sbverify", "--cert", root, path]))
    if shutil.which("osslsigncode"):
        commands.append(("osslsigncode verify -CAfile", ["osslsigncode", "verify", "-CAfile", root, "-in", path]))
    result = alternate(commands, args.runs)
    print(f"T1: one 64 KiB file, whole process, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    for label, _ in tools:
        ours = result[f"quarnel-verify{label} --trust-pem"][0]
        report(1, f"quarnel-verify{label} / C driver", ours / result["verify_file -p (C driver)"][0], ("max", 1.05))
        if "sbverify --cert" in result:
            report(1, f"quarnel-verify{label} / sbverify --cert", ours / result["sbverify --cert"][0], ("max", 0.90))
        if "osslsigncode verify -CAfile" in result:
            report(1, f"quarnel-verify{label} / osslsigncode verify", ours / result["osslsigncode verify -CAfile"][0],
                   None)
    if "sbverify --cert" in result:
        report(1, "C driver / sbverify --cert",
               result["verify_file -p (C driver)"][0] / result["sbverify --cert"][0], None)


def many_files(args):
    files = sorted(glob.glob(os.path.join(args.data, "many", "*.efi")))
    if args.files > 0:
        files = files[:args.files]
    if not files:
        sys.exit(f"targets.py: {args.data}/many/ missing (bench/make-data.sh DIR 64K)")
    return files


def cmd_trust(args):
    root = os.path.join(args.data, "root.pem")
    need(args.bundle, "a CA bundle of PEM certificates")
    files = many_files(args)
    count = sum(1 for line in open(args.bundle) if "BEGIN CERTIFICATE" in line)
    with tempfile.TemporaryDirectory() as tmp:
        both = os.path.join(tmp, "bundle-and-root.pem")
        with open(both, "w") as f:
            f.write(open(args.bundle).read() + open(root).read())
        tools = [("", tool(args))] + [(f" ({label})", tool_of(build)) for label, build in args.also]
        commands = []
        for label, t in tools:
            commands += [(f"-j 1, the bench root{label}", [t, "-j", "1", "--trust-pem", root] + files),
                         (f"-j 1, {count} bundle certificates + the root{label}",
                          [t, "-j", "1", "--trust-pem", both] + files)]
        # One file each way: what the bundle costs once, when the policy is built.
        commands += [("one file, the bench root", [tool(args), "--trust-pem", root, files[0]]),
                     ("one file, the bundle + the root", [tool(args), "--trust-pem", both, files[0]])]
        peers = []
        if shutil.which("osslsigncode"):
            one = files[0]
            peers = [("osslsigncode, one file, the root", ["osslsigncode", "verify", "-CAfile", root, "-in", one]),
                     ("osslsigncode, one file, bundle + root", ["osslsigncode", "verify", "-CAfile", both, "-in", one])]
        result = alternate(commands + peers, args.runs)
    print(f"T2: {len(files)} files of 64 KiB, -j 1, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands + peers])
    for i, (label, _) in enumerate(tools):
        a, b = result[commands[2 * i][0]][0], result[commands[2 * i + 1][0]][0]
        report(2, f"quarnel-verify{label} with the bundle / without it", b / a, ("max", 1.10))
        report(2, f"quarnel-verify{label} files per second, with the bundle", len(files) / b, None, "{:.0f}")
    once = result["one file, the bundle + the root"][0] - result["one file, the bench root"][0]
    many = result[commands[1][0]][0] - result[commands[0][0]][0]
    report(2, "the bundle once, building the policy (ms)", once * 1e3, None, "{:.2f}")
    if len(files) > 1:
        report(2, "the bundle per file beyond that (us)", (many - once) / (len(files) - 1) * 1e6, None, "{:.2f}")
    if peers:
        report(2, "osslsigncode (one file) with the bundle / without it",
               result[peers[1][0]][0] / result[peers[0][0]][0], None)


def literal(name):
    """|name| as a benchmark filter matches it (Google Benchmark's regular
    expressions refuse escapes such as Python's \\-)."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)


def gbench_rounds(argv, names, rounds):
    """Runs a Google Benchmark program |rounds| times (every benchmark once a
    round, in turn, so the load hits every side alike); medians in seconds."""
    times = {n: [] for n in names}
    for _ in range(rounds):
        out = subprocess.run(argv + ["--benchmark_format=json"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, check=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b["name"] in times and not b.get("error_occurred"):
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
                times[b["name"]].append(b["real_time"] * scale)
    missing = [n for n in names if not times[n]]
    if missing:
        sys.exit(f"targets.py: {argv[0]} gave no figure for {', '.join(missing)}")
    return {n: statistics.median(v) for n, v in times.items()}


def cmd_inproc(args):
    names = ["VerifyPreparedTrusted/chain3-64K", "VerifyTrusted/chain3-64K", "FloorTrustedTop/chain3-64K"]
    argv = [bench_program(args, "verify_bench"), f"--data={args.data}",
            "--benchmark_filter=" + "|".join(literal(n) + "$" for n in names), f"--benchmark_min_time={args.min_time}"]
    med = gbench_rounds(argv, names, args.runs)
    print(f"T3: in process, the 64 KiB file whose root is trusted, medians of {args.runs} rounds")
    for n in names:
        print(f"    {n:<52} {med[n] * 1e6:>9.1f} us")
    report(3, "VerifyFile, prepared policy / floor", med[names[0]] / med[names[2]], ("max", 1.2))
    report(3, "VerifySignatureWithPolicy / floor", med[names[1]] / med[names[2]], None)


def cmd_large(args):
    path = os.path.join(args.data, f"signed-{args.size}.efi")
    root = os.path.join(args.data, "root.pem")
    need(path, f"bench/make-data.sh DIR {args.size}")
    commands = [("quarnel-verify --trust-pem", [tool(args), "--trust-pem", root, path]),
                ("verify_file -p (C driver)", [bench_program(args, "verify_file"), "-p", root, path]),
                ("read_hash (read 256 KiB blocks, SHA-256)", [bench_program(args, "read_hash"), path])]
    if shutil.which("sbverify"):
        commands.append(("sbverify --cert", ["sbverify", "--cert", root, path]))
    if shutil.which("osslsigncode"):
        commands.append(("osslsigncode verify -CAfile", ["osslsigncode", "verify", "-CAfile", root, "-in", path]))
    result = alternate(commands, args.runs)
    print(f"T4: {args.size} file, whole process, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    floor = result[commands[2][0]][0]
    ours = result["quarnel-verify --trust-pem"][0]
    report(4, "quarnel-verify / read_hash", ours / floor, ("max", 1.05))
    report(4, "C driver / read_hash", result["verify_file -p (C driver)"][0] / floor, None)
    for peer in ("sbverify --cert", "osslsigncode verify -CAfile"):
        if peer in result:
            report(4, f"quarnel-verify / {peer}", ours / result[peer][0], None)
    names = [f"VerifyMemory/{args.size}", f"Sha256OverMemory/{args.size}"]
    argv = [bench_program(args, "large_bench"), f"--data={args.data}", f"--size={args.size}",
            "--benchmark_filter=^(" + "|".join(literal(n) for n in names) + ")$", f"--benchmark_min_time={args.min_time}"]
    med = gbench_rounds(argv, names, args.runs)
    for n in names:
        print(f"    {n:<52} {med[n] * 1e3:>9.2f} ms (in process)")
    report(4, "VerifyMemory / SHA-256 over the buffer", med[names[0]] / med[names[1]], ("max", 1.05))


def bytes_read(argv):
    """The strace log of argv (its opens and reads, one file per thread so
    that no call is split), or -1 without strace."""
    if not shutil.which("strace"):
        return -1
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["strace", "-f", "-ff", "-qq", "-e", "trace=openat,read,pread64", "-e", "signal=none",
                        "-o", os.path.join(tmp, "t")] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return "".join(open(os.path.join(tmp, name)).read() for name in sorted(os.listdir(tmp)))


def cmd_dual(args):
    path = os.path.join(args.data, f"dual-{args.size}.efi")
    root = os.path.join(args.data, "root.pem")
    need(path, f"bench/make-data.sh DIR {args.size}")
    names = [f"VerifyFdDual/{args.size}", f"Sha1Sha256OverMemory/{args.size}"]
    argv = [bench_program(args, "large_bench"), f"--data={args.data}", f"--size={args.size}",
            "--benchmark_filter=^(" + "|".join(literal(n) for n in names) + ")$", f"--benchmark_min_time={args.min_time}"]
    med = gbench_rounds(argv, names, args.runs)
    print(f"T5: dual-signed {args.size} file (SHA-256, nested SHA-1), every signature judged")
    for n in names:
        print(f"    {n:<52} {med[n] * 1e3:>9.2f} ms (in process)")
    report(5, "VerifyFd / SHA-1 + SHA-256 over its bytes", med[names[0]] / med[names[1]], ("max", 1.10))
    commands = [("quarnel-verify --trust-pem", [tool(args), "--trust-pem", root, path]),
                ("read_hash -d sha1,sha256", [bench_program(args, "read_hash"), "-d", "sha1,sha256", path])]
    result = alternate(commands, args.runs)
    show_times(result, [n for n, _ in commands])
    report(5, "quarnel-verify / read_hash -d sha1,sha256 (whole process)",
           result[commands[0][0]][0] / result[commands[1][0]][0], None)
    # The file's bytes read: open of this path, then what reads on that descriptor return.
    trace = bytes_read(commands[0][1])
    if trace != -1:
        fds, total = set(), 0
        for line in trace.splitlines():
            m = re.search(r'openat\(.*"' + re.escape(path) + r'".*= (\d+)$', line)
            if m:
                fds.add(m.group(1))
            m = re.search(r"(?:pread64|read)\((\d+),.*= (\d+)$", line)
            if m and m.group(1) in fds:
                total += int(m.group(2))
        size = os.path.getsize(path)
        report(5, "bytes read from the file / its size (strace)", total / size, ("max", 1.0), "{:.6f}")
        report(5, "bytes read twice (the headers' first block)", total - size, None, "{:.0f}")


def cmd_jobs(args):
    files = many_files(args)
    root = os.path.join(args.data, "root.pem")
    cores = os.cpu_count() or 1
    levels = sorted({1, 8, cores})
    outputs = {}
    for n in levels:
        outputs[n] = subprocess.run([tool(args), "-j", str(n), "--trust-pem", root] + files,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
    commands = [(f"-j {n}", [tool(args), "-j", str(n), "--trust-pem", root] + files) for n in levels]
    for label, build in args.also:
        commands += [(f"-j {n} ({label})", [tool_of(build), "-j", str(n), "--trust-pem", root] + files) for n in (1, 8)]
    # The serial part of a run: one file, start to end.
    commands.append(("one file", [tool(args), "--trust-pem", root, files[0]]))
    result = alternate(commands, args.runs)
    print(f"T6: {len(files)} files of 64 KiB, {cores} cores, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    base = result["-j 1"][0]
    for n in levels[1:]:
        report(6, f"speed-up at -j {n} / {n}", base / result[f"-j {n}"][0] / n, ("min", 0.8) if n == 8 else None)
        report(6, f"output of -j {n} identical to -j 1 (1 = yes)", float(outputs[n] == outputs[1]), ("min", 1))
    for label, _ in args.also:
        report(6, f"speed-up at -j 8 / 8 ({label})", result[f"-j 1 ({label})"][0] / result[f"-j 8 ({label})"][0] / 8,
               ("min", 0.8))
    # Amdahl's bound from the serial part (start, policy, exit), and the
    # machine's own: RSA verifications per second of eight processes against
    # eight times one (openssl speed -multi).
    one, whole = result["one file"][0], result["-j 1"][0]
    report(6, "Amdahl's bound at -j 8 / 8, from the one-file run", whole / (8 * (one + (whole - one) / 8)), None)
    ceiling = machine_ceiling(8)
    if ceiling > 0:
        report(6, "the machine at 8: openssl speed -multi 8 / (8 x -multi 1)", ceiling, None)


def machine_ceiling(n):
    """RSA-2048 verifications per second of n processes at once over n times
    one process's, or -1 when openssl speed gives no figure."""
    def rate(multi):
        out = subprocess.run(["openssl", "speed", "-seconds", "1", "-multi", str(multi), "rsa2048"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        m = re.search(r"^rsa 2048 bits\s+\S+\s+\S+\s+\S+\s+(\S+)\s*$", out, re.M)
        return float(m.group(1)) if m else -1.0
    single, many = rate(1), rate(n)
    return many / (n * single) if single > 0 and many > 0 else -1.0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("what", choices=["small", "trust", "inproc", "large", "dual", "jobs", "all"])
    p.add_argument("--build", default=os.environ.get("BUILD", "build/default"))
    p.add_argument("--data", default="build/bench-data")
    p.add_argument("--bundle", default="/etc/ssl/certs/ca-certificates.crt")
    p.add_argument("--size", default="256M")
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--out", default="")
    p.add_argument("--also", action="append", default=[], metavar="LABEL=BUILD",
                   type=lambda t: tuple(t.split("=", 1)) if "=" in t else ("other", t),
                   help="another build's quarnel-verify beside this one's (small, trust, jobs; repeatable)")
    p.add_argument("--files", type=int, default=0, help="how many of the 1,000 small files (default all)")
    p.add_argument("--min-time", type=float, default=0.5, help="Google Benchmark's minimum time per figure")
    args = p.parse_args()
    if args.runs < 1:
        sys.exit("targets.py: --runs must be at least 1")
    steps = {"small": cmd_small, "trust": cmd_trust, "inproc": cmd_inproc, "large": cmd_large, "dual": cmd_dual,
             "jobs": cmd_jobs}
    for name, step in steps.items():
        if args.what in (name, "all"):
            step(args)
    if args.out:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write("target\twhat\tvalue\tgoal\n")
            for r in ROWS:
                f.write(f"{r[0]}\t{r[1]}\t{r[2]:.4f}\t{r[3]}\n")
        print(f"rows written to {args.out}")


if __name__ == "__main__":
    main()
