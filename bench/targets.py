#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""targets.py: the performance targets, one subcommand each, every figure a
ratio of alternating runs measured in the same run (the machine is shared).
Reports only, no pass/fail; the target each ratio is held against is
printed beside it. `all` runs every one in turn.

  bench/targets.py inproc    [--runs N]   T1: in process, the 64 KiB file whose root is trusted,
                                          against its floor (verify_bench), and the same through
                                          the platform library as installed (verify_bench_platform,
                                          and the C driver's later calls, whole process); the
                                          system calls of one verification (strace)
  bench/targets.py timestamp [--runs N]   T2: 500 timestamped files against 500 plain ones of the
                                          same size, -j 1, whole process; in process, and the floor
                                          of each (every countersignature judged)
  bench/targets.py policy    [--runs N]   T3: building a policy from the CA bundle, CPU time in
                                          process (verify_bench PolicyFromBundle)
  bench/targets.py jobs      [--runs N]   T4: -j 8 over 5,000 small files: the speed-up against the
                                          machine's own at 8 (eight C drivers at once against one),
                                          measured in the same alternating runs; output identical
  bench/targets.py small     [--runs N]   T5: one 64 KiB file, whole process, anchor as PEM:
                                          quarnel-verify against sbverify --cert, osslsigncode
                                          -CAfile and the C driver (verify_file -p)
  bench/targets.py trust     [--runs N]   T5: 1,000 small files, -j 1: with the CA bundle as
                                          anchors against without it; osslsigncode, one file
  bench/targets.py large     [--runs N]   T5: 256 MiB: whole process against the bare read and
                                          SHA-256 loop (read_hash); VerifyMemory against SHA-256
                                          over the buffer (large_bench); peak memory against 64 KiB
  bench/targets.py dual      [--runs N]   T5: dual-signed 256 MiB, every signature judged: in process
                                          and whole process against SHA-1 + SHA-256 over its bytes
                                          read once; the bytes read (strace)
  bench/targets.py all       [--runs N] [--out TSV]

Common options: --build DIR (default $BUILD or build/default), --data DIR
(default build/bench-data, from bench/make-data.sh DIR 64K 256M), --bundle
PEM (default /etc/ssl/certs/ca-certificates.crt), --size SIZE of the large
files (default 256M), --files K of the small ones (default all; T4 names
the 1,000 files five times over, --jobs-files sets how many in all),
--min-time S per in-process figure (default 0.5). --out writes one row per
figure (target, what, value, goal, build). --also LABEL=BUILD (repeatable)
measures another build beside this one in the same alternating runs: its
quarnel-verify, and this build's benchmark programs over its libquarnel
(LD_LIBRARY_PATH), so that only the library and the tool differ.
"""
import argparse
import glob
import json
import os
import re
import shlex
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


def builds(args):
    """(label, build) of this build ("") and of every --also."""
    return [("", args.build)] + list(args.also)


def over_library(build, args, argv):
    """|argv| (one of this build's programs) run over |build|'s libquarnel."""
    if build == args.build:
        return argv
    return ["env", f"LD_LIBRARY_PATH={os.path.abspath(build)}"] + argv


def report(target, what, value, goal, fmt="{:.3f}", label=""):
    mark = "" if goal is None else (" (target <= {})".format(goal[1]) if goal[0] == "max"
                                    else " (target >= {})".format(goal[1]))
    shown = what + (f" ({label})" if label else "")
    print(f"  T{target} {shown:<62} {fmt.format(value)}{mark}")
    ROWS.append((target, what, value, "" if goal is None else f"{goal[0]} {goal[1]}", label or "this"))


def show_times(result, names):
    for name in names:
        t, kib, rc = result[name]
        print(f"    {name:<56} {t * 1000:>9.2f} ms  {kib:>7} KiB  exit {sorted(rc)}")


def literal(name):
    """|name| as a benchmark filter matches it (Google Benchmark's regular
    expressions refuse escapes such as Python's \\-)."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name)


def gbench_rounds(variants, names, rounds, field="real_time"):
    """Runs Google Benchmark programs |rounds| times: each round runs every
    variant (label, argv[, names]) once, in turn, each running its benchmarks
    (|names| unless it names its own), so that the load hits every side
    alike. Medians in seconds, by (label, name)."""
    times = {}
    for v in variants:
        for n in (v[2] if len(v) > 2 else names):
            times[(v[0], n)] = []
    for _ in range(rounds):
        for v in variants:
            out = subprocess.run(v[1] + ["--benchmark_format=json"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, check=True).stdout
            for b in json.loads(out)["benchmarks"]:
                if (v[0], b["name"]) in times and not b.get("error_occurred"):
                    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
                    times[(v[0], b["name"])].append(b[field] * scale)
    missing = [f"{n} ({label or 'this build'})" for (label, n), t in times.items() if not t]
    if missing:
        sys.exit(f"targets.py: no figure for {', '.join(missing)}")
    return {k: statistics.median(t) for k, t in times.items()}


def gbench_variants(args, program, names):
    """This build's |program| over every build's library, filtered to |names|."""
    argv = [bench_program(args, program), f"--data={args.data}",
            "--benchmark_filter=^(" + "|".join(literal(n) for n in names) + ")$", f"--benchmark_min_time={args.min_time}"]
    return [(label, over_library(build, args, argv), names) for label, build in builds(args)]


def many_files(args, folder="many"):
    files = sorted(glob.glob(os.path.join(args.data, folder, "*.efi")), key=lambda p: (len(p), p))
    if args.files > 0:
        files = files[:args.files]
    if not files:
        sys.exit(f"targets.py: {args.data}/{folder}/ missing (bench/make-data.sh DIR 64K)")
    return files


def strace_counts(argv):
    """System calls of |argv| by name (strace -f -c), or None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "c")
        subprocess.run(["strace", "-f", "-c", "-o", log] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts = {}
        for line in open(log):
            m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m:
                counts[m.group(2)] = int(m.group(1))
        return counts


# ---- T1: in process, the verification against its floor ----

def cmd_inproc(args):
    root = os.path.join(args.data, "root.pem")
    path = os.path.join(args.data, "signed-64K.efi")
    need(path, "bench/make-data.sh DIR 64K")
    names = ["VerifyPreparedTrusted/chain3-64K", "VerifyTrusted/chain3-64K", "FloorTrustedTop/chain3-64K"]
    med = gbench_rounds(gbench_variants(args, "verify_bench", names) +
                        [(f"platform{'/' + label if label else ''}", argv, wanted) for label, argv, wanted in
                         gbench_variants(args, "verify_bench_platform", names[:1])], names, args.runs)
    print(f"T1: in process, the 64 KiB file whose root is trusted, medians of {args.runs} rounds")
    for (label, n), t in sorted(med.items()):
        print(f"    {n:<44} {label or 'this build':<18} {t * 1e6:>9.1f} us")
    for label, _ in builds(args):
        floor = med[(label, names[2])]
        report(1, "VerifyFile, prepared policy / floor", med[(label, names[0])] / floor, ("max", 1.15), label=label)
        report(1, "VerifyFile through the platform library / floor",
               med[(f"platform{'/' + label if label else ''}", names[0])] / floor, ("max", 1.15), label=label)
        report(1, "VerifySignatureWithPolicy / floor", med[(label, names[1])] / floor, None, label=label)
    # Whole process, through the platform library as installed: a C program
    # that defines no log_printf, its later calls (41 files against 1).
    driver = bench_program(args, "verify_file_platform")
    commands = []
    for label, build in builds(args):
        commands += [(f"41 files{label and ' (' + label + ')'}", over_library(build, args, [driver, "-p", root] + [path] * 41)),
                     (f"1 file{label and ' (' + label + ')'}", over_library(build, args, [driver, "-p", root, path]))]
    result = alternate(commands, args.runs)
    show_times(result, [n for n, _ in commands])
    for label, _ in builds(args):
        suffix = label and f" ({label})"
        later = (result[f"41 files{suffix}"][0] - result[f"1 file{suffix}"][0]) / 40
        report(1, "VerifyFile, platform library, whole process: a later call (us)", later * 1e6, None, "{:.1f}",
               label=label)
        report(1, "  the same / the in-process floor", later / med[(label, names[2])], None, label=label)
    # The system calls of one later verification: 21 files against 1.
    for label, build in builds(args):
        many = strace_counts(over_library(build, args, [driver, "-p", root] + [path] * 21))
        one = strace_counts(over_library(build, args, [driver, "-p", root, path]))
        if many is None or one is None:
            break
        per = {k: (many.get(k, 0) - one.get(k, 0)) / 20 for k in set(many) | set(one)}
        shown = ", ".join(f"{k} {v:g}" for k, v in sorted(per.items()) if v > 0 and k != "total")
        print(f"    system calls of a later verification{label and ' (' + label + ')'}: {shown}")
        other = sum(v for k, v in per.items()
                    if k not in ("total", "openat", "fstat", "newfstatat", "pread64", "read", "close"))
        report(1, "system calls of a verification beyond opening and reading its file", other, ("max", 0), "{:g}",
               label=label)


# ---- T2: a timestamped file against a plain one ----

def cmd_timestamp(args):
    root = os.path.join(args.data, "root.pem")
    plain = many_files(args)[:500]
    stamped = many_files(args, "many-ts")[:500]
    commands = []
    for label, build in builds(args):
        t = tool_of(build)
        suffix = label and f" ({label})"
        commands += [(f"-j 1, {len(plain)} plain files{suffix}", [t, "-j", "1", "--trust-pem", root] + plain),
                     (f"-j 1, {len(stamped)} timestamped files{suffix}", [t, "-j", "1", "--trust-pem", root] + stamped)]
    result = alternate(commands, args.runs)
    print(f"T2: timestamped against plain 64 KiB files, -j 1, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    for label, _ in builds(args):
        suffix = label and f" ({label})"
        a = result[f"-j 1, {len(plain)} plain files{suffix}"][0]
        b = result[f"-j 1, {len(stamped)} timestamped files{suffix}"][0]
        report(2, "timestamped / plain, -j 1, whole process", b / a, ("max", 1.25), label=label)
        report(2, "  per file: timestamped - plain (us)", (b - a) / len(stamped) * 1e6, None, "{:.1f}", label=label)
    names = ["VerifyPem/ts-64K", "VerifyPem/chain3-64K", "FloorTrustedTop/ts-64K", "FloorTrustedTop/chain3-64K",
             "FloorEachLinkOnce/ts-64K"]
    med = gbench_rounds(gbench_variants(args, "verify_bench", names), names, args.runs)
    for (label, n), t in sorted(med.items()):
        print(f"    {n:<44} {label or 'this build':<18} {t * 1e6:>9.1f} us (in process)")
    for label, _ in builds(args):
        report(2, "timestamped / plain, in process", med[(label, names[0])] / med[(label, names[1])], None, label=label)
        report(2, "  the floor: timestamped / plain (RSA on fresh keys + SHA-256)",
               med[(label, names[2])] / med[(label, names[3])], None, label=label)
        report(2, "  the floor, each link once: timestamped / plain", med[(label, names[4])] / med[(label, names[3])],
               None, label=label)
        report(2, "  the timestamped file / its floor", med[(label, names[0])] / med[(label, names[2])], None,
               label=label)


# ---- T3: the policy from the bundle ----

def cmd_policy(args):
    need(args.bundle, "a CA bundle of PEM certificates")
    names = ["PolicyFromBundle/ca-certificates"]
    med = gbench_rounds(gbench_variants(args, "verify_bench", names), names, args.runs, field="cpu_time")
    count = sum(1 for line in open(args.bundle) if "BEGIN CERTIFICATE" in line)
    print(f"T3: a policy from the {count}-certificate bundle, CPU time in process, medians of {args.runs} rounds")
    for label, _ in builds(args):
        report(3, f"building the policy from {count} PEM certificates (ms CPU)", med[(label, names[0])] * 1e3,
               ("max", 1.0), "{:.3f}", label=label)


# ---- T4: -j 8 against the machine's own scaling ----

def cmd_jobs(args):
    files = many_files(args)
    files = [files[i % len(files)] for i in range(args.jobs_files)] if args.jobs_files > 0 else files
    root = os.path.join(args.data, "root.pem")
    driver = bench_program(args, "verify_file")
    outputs = {}
    for n in (1, 8):
        outputs[n] = subprocess.run([tool(args), "-j", str(n), "--trust-pem", root] + files,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
    # The machine's own scaling at 8: the C driver, one process over every
    # file against eight at once over an eighth each (xargs from lists, one
    # command each), started by one shell.
    with tempfile.TemporaryDirectory() as tmp:
        def listed(name, paths):
            with open(os.path.join(tmp, name), "w") as f:
                f.write("\n".join(paths) + "\n")
            return ["xargs", "-s", "2000000", "-a", os.path.join(tmp, name), driver, "-p", root]
        drivers = " & ".join(shlex.join(listed(f"part{i}", files[i::8])) for i in range(8)) + " & wait"
        commands = [("machine: 1 C driver", ["sh", "-c", shlex.join(listed("all", files))]),
                    ("machine: 8 C drivers at once", ["sh", "-c", drivers])]
        for label, build in builds(args):
            suffix = label and f" ({label})"
            commands += [(f"-j {n}{suffix}", [tool_of(build), "-j", str(n), "--trust-pem", root] + files)
                         for n in (1, 8)]
        commands.append(("one file", [tool(args), "--trust-pem", root, files[0]]))
        result = alternate(commands, args.runs)
    print(f"T4: {len(files)} files of 64 KiB ({len(set(files))} distinct), {os.cpu_count()} cores, "
          f"medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    machine = result["machine: 1 C driver"][0] / result["machine: 8 C drivers at once"][0]
    report(4, "the machine at 8: 8 C drivers at once, speed-up / 8", machine / 8, None)
    for label, _ in builds(args):
        suffix = label and f" ({label})"
        speedup = result[f"-j 1{suffix}"][0] / result[f"-j 8{suffix}"][0]
        report(4, "-j 8 speed-up / 8", speedup / 8, None, label=label)
        report(4, "-j 8 speed-up / the machine's own at 8", speedup / machine, ("min", 0.9), label=label)
    report(4, "output of -j 8 identical to -j 1 (1 = yes)", float(outputs[8] == outputs[1]), ("min", 1))
    one, whole = result["one file"][0], result["-j 1"][0]
    report(4, "Amdahl's bound at -j 8 / 8, from the one-file run", whole / (8 * (one + (whole - one) / 8)), None)
    ceiling = openssl_multi(8)
    if ceiling > 0:
        report(4, "openssl speed -multi 8 / (8 x -multi 1), rsa2048 verify", ceiling, None)


def openssl_multi(n):
    """RSA-2048 verifications per second of n processes at once over n times
    one process's, or -1 when openssl speed gives no figure."""
    def rate(multi):
        out = subprocess.run(["openssl", "speed", "-seconds", "1", "-multi", str(multi), "rsa2048"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        m = re.search(r"^rsa 2048 bits\s+\S+\s+\S+\s+\S+\s+(\S+)\s*$", out, re.M)
        return float(m.group(1)) if m else -1.0
    single, many = rate(1), rate(n)
    return many / (n * single) if single > 0 and many > 0 else -1.0


# ---- T5: the figures already reached ----

def cmd_small(args):
    root = os.path.join(args.data, "root.pem")
    path = os.path.join(args.data, "signed-64K.efi")
    need(path, "bench/make-data.sh DIR 64K")
    tools = [(label, tool_of(build)) for label, build in builds(args)]
    commands = [(f"quarnel-verify{label and ' (' + label + ')'} --trust-pem", [t, "--trust-pem", root, path])
                for label, t in tools]
    commands.append(("verify_file -p (C driver)", [bench_program(args, "verify_file"), "-p", root, path]))
    if shutil.which("sbverify"):
        commands.append(("sbverify --cert", ["sbverify", "--cert", root, path]))
    if shutil.which("osslsigncode"):
        commands.append(("osslsigncode verify -CAfile", ["osslsigncode", "verify", "-CAfile", root, "-in", path]))
    result = alternate(commands, args.runs)
    print(f"T5 (small): one 64 KiB file, whole process, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    for label, _ in tools:
        ours = result[f"quarnel-verify{label and ' (' + label + ')'} --trust-pem"][0]
        if "sbverify --cert" in result:
            report(5, "one 64 KiB file: quarnel-verify / sbverify --cert", ours / result["sbverify --cert"][0],
                   ("max", 0.85), label=label)
        report(5, "one 64 KiB file: quarnel-verify / C driver", ours / result["verify_file -p (C driver)"][0], None,
               label=label)
        if "osslsigncode verify -CAfile" in result:
            report(5, "one 64 KiB file: quarnel-verify / osslsigncode verify",
                   ours / result["osslsigncode verify -CAfile"][0], None, label=label)
    args.small_peak = {label: result[f"quarnel-verify{label and ' (' + label + ')'} --trust-pem"][1]
                       for label, _ in tools}


def cmd_trust(args):
    root = os.path.join(args.data, "root.pem")
    need(args.bundle, "a CA bundle of PEM certificates")
    files = many_files(args)
    count = sum(1 for line in open(args.bundle) if "BEGIN CERTIFICATE" in line)
    with tempfile.TemporaryDirectory() as tmp:
        both = os.path.join(tmp, "bundle-and-root.pem")
        with open(both, "w") as f:
            f.write(open(args.bundle).read() + open(root).read())
        commands = []
        for label, build in builds(args):
            t = tool_of(build)
            suffix = label and f" ({label})"
            commands += [(f"-j 1, the bench root{suffix}", [t, "-j", "1", "--trust-pem", root] + files),
                         (f"-j 1, {count} bundle certificates + the root{suffix}",
                          [t, "-j", "1", "--trust-pem", both] + files),
                         (f"one file, the bench root{suffix}", [t, "--trust-pem", root, files[0]]),
                         (f"one file, the bundle + the root{suffix}", [t, "--trust-pem", both, files[0]])]
        peers = []
        if shutil.which("osslsigncode"):
            one = files[0]
            peers = [("osslsigncode, one file, the root", ["osslsigncode", "verify", "-CAfile", root, "-in", one]),
                     ("osslsigncode, one file, bundle + root", ["osslsigncode", "verify", "-CAfile", both, "-in", one])]
        result = alternate(commands + peers, args.runs)
    print(f"T5 (trust): {len(files)} files of 64 KiB, -j 1, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands + peers])
    for label, _ in builds(args):
        suffix = label and f" ({label})"
        a = result[f"-j 1, the bench root{suffix}"][0]
        b = result[f"-j 1, {count} bundle certificates + the root{suffix}"][0]
        report(5, f"{len(files)} files with the bundle / without it", b / a, ("max", 1.10), label=label)
        once = result[f"one file, the bundle + the root{suffix}"][0] - result[f"one file, the bench root{suffix}"][0]
        report(5, "  the bundle once, whole process: one file with it - without it (ms)", once * 1e3, None,
               "{:.2f}", label=label)
        if len(files) > 1:
            report(5, "  the bundle per file beyond that (us)", ((b - a) - once) / (len(files) - 1) * 1e6, None,
                   "{:.2f}", label=label)
    if peers:
        report(5, "osslsigncode (one file) with the bundle / without it",
               result[peers[1][0]][0] / result[peers[0][0]][0], None)


def cmd_large(args):
    path = os.path.join(args.data, f"signed-{args.size}.efi")
    root = os.path.join(args.data, "root.pem")
    need(path, f"bench/make-data.sh DIR {args.size}")
    commands = [(f"quarnel-verify{label and ' (' + label + ')'} --trust-pem", [tool_of(build), "--trust-pem", root, path])
                for label, build in builds(args)]
    commands += [("verify_file -p (C driver)", [bench_program(args, "verify_file"), "-p", root, path]),
                 ("read_hash (read 256 KiB blocks, SHA-256)", [bench_program(args, "read_hash"), path])]
    if shutil.which("sbverify"):
        commands.append(("sbverify --cert", ["sbverify", "--cert", root, path]))
    if shutil.which("osslsigncode"):
        commands.append(("osslsigncode verify -CAfile", ["osslsigncode", "verify", "-CAfile", root, "-in", path]))
    result = alternate(commands, args.runs)
    print(f"T5 (large): {args.size} file, whole process, medians of {args.runs} alternating runs")
    show_times(result, [n for n, _ in commands])
    floor = result["read_hash (read 256 KiB blocks, SHA-256)"][0]
    for label, _ in builds(args):
        name = f"quarnel-verify{label and ' (' + label + ')'} --trust-pem"
        report(5, f"{args.size}: quarnel-verify / read_hash", result[name][0] / floor, ("max", 1.05), label=label)
        small = getattr(args, "small_peak", {}).get(label)
        if small and small > 0 and result[name][1] > 0:
            report(5, f"peak memory: {args.size} / 64 KiB (quarnel-verify)", result[name][1] / small, ("max", 1.10),
                   label=label)
    report(5, f"{args.size}: C driver / read_hash", result["verify_file -p (C driver)"][0] / floor, None)
    names = [f"VerifyMemory/{args.size}", f"Sha256OverMemory/{args.size}"]
    argv = [bench_program(args, "large_bench"), f"--data={args.data}", f"--size={args.size}",
            "--benchmark_filter=^(" + "|".join(literal(n) for n in names) + ")$", f"--benchmark_min_time={args.min_time}"]
    med = gbench_rounds([(label, over_library(build, args, argv)) for label, build in builds(args)], names, args.runs)
    for label, _ in builds(args):
        report(5, f"{args.size} in process: VerifyMemory / SHA-256 over the buffer",
               med[(label, names[0])] / med[(label, names[1])], ("max", 1.05), label=label)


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
    med = gbench_rounds([(label, over_library(build, args, argv)) for label, build in builds(args)], names, args.runs)
    print(f"T5 (dual): dual-signed {args.size} file (SHA-256, nested SHA-1), every signature judged")
    for label, _ in builds(args):
        report(5, f"dual-signed {args.size}: VerifyFd / SHA-1 + SHA-256 over its bytes",
               med[(label, names[0])] / med[(label, names[1])], ("max", 1.10), label=label)
    commands = [("quarnel-verify --trust-pem", [tool(args), "--trust-pem", root, path]),
                ("read_hash -d sha1,sha256", [bench_program(args, "read_hash"), "-d", "sha1,sha256", path])]
    result = alternate(commands, args.runs)
    show_times(result, [n for n, _ in commands])
    report(5, f"dual-signed {args.size}, whole process: quarnel-verify / read_hash -d sha1,sha256",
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
        report(5, "dual-signed: bytes read from the file / its size (strace)", total / size, ("max", 1.0), "{:.6f}")
        report(5, "  bytes read twice (the headers' first block)", total - size, None, "{:.0f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    steps = {"inproc": cmd_inproc, "timestamp": cmd_timestamp, "policy": cmd_policy, "jobs": cmd_jobs,
             "small": cmd_small, "trust": cmd_trust, "large": cmd_large, "dual": cmd_dual}
    p.add_argument("what", choices=list(steps) + ["all"])
    p.add_argument("--build", default=os.environ.get("BUILD", "build/default"))
    p.add_argument("--data", default="build/bench-data")
    p.add_argument("--bundle", default="/etc/ssl/certs/ca-certificates.crt")
    p.add_argument("--size", default="256M")
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--out", default="")
    p.add_argument("--also", action="append", default=[], metavar="LABEL=BUILD",
                   type=lambda t: tuple(t.split("=", 1)) if "=" in t else ("other", t),
                   help="another build beside this one, in the same alternating runs (repeatable)")
    p.add_argument("--files", type=int, default=0, help="how many of the 1,000 small files (default all)")
    p.add_argument("--jobs-files", type=int, default=5000, help="T4: files named in all, the small ones over again")
    p.add_argument("--min-time", type=float, default=0.5, help="Google Benchmark's minimum time per figure")
    args = p.parse_args()
    if args.runs < 1:
        sys.exit("targets.py: --runs must be at least 1")
    for name, step in steps.items():
        if args.what in (name, "all"):
            step(args)
    if args.out:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write("target\twhat\tvalue\tgoal\tbuild\n")
            for r in ROWS:
                f.write(f"{r[0]}\t{r[1]}\t{r[2]:.4f}\t{r[3]}\t{r[4]}\n")
        print(f"rows written to {args.out}")


if __name__ == "__main__":
    main()
