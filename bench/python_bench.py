#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""python_bench.py: the Python module beside the library and the tool, on the
benchmark data (bench/make-data.sh DIR 64K), under the same policy (the
publisher "Pravik Technology Inc." and DIR/root.pem as anchor, no dates):

  many      Policy.verify_many() over the 1,000 files of DIR/many at jobs=N
            against quarnel-verify -j N over the same files: files per
            second of each (the tool's whole run, start-up included; the
            module's call, the Policy built inside the timed part) and their
            ratio, for each N of --jobs; and the module's in a whole python3
            process of its own (interpreter start and import included).
  overhead  Policy.verify(path) on one 64 KiB file in a loop against VerifyFile
            in a C-ABI loop (verify_loop): microseconds per call and the
            difference; and the same on a missing file, which the library
            refuses at its first system call, so that the difference is the
            binding's own cost without the noise of a whole verification.

Medians of --runs alternating runs. Nothing is checked: it reports.

  bench/python_bench.py {many,overhead,all} [--build DIR] [--data DIR] [--runs N] [--jobs N,N]
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import time

PUBLISHER = "Pravik Technology Inc."

# The module in a process of its own: argv is the module's directory, the
# data directory and jobs; the files come on standard input.
WHOLE_PROCESS = """
import os, sys
sys.path.insert(0, sys.argv[1])
import quarnel
files = sys.stdin.read().split("\\n")
policy = quarnel.Policy(publishers=["Pravik Technology Inc."], anchors=[os.path.join(sys.argv[2], "root.pem")])
sys.exit(sum(not r.ok for _, r in policy.verify_many(files, jobs=int(sys.argv[3]))) != 0)
"""


def need(path, what):
    if not os.path.exists(path):
        sys.exit(f"python_bench.py: {path} missing ({what})")
    return path


def policy(quarnel, data):
    return quarnel.Policy(publishers=[PUBLISHER], anchors=[os.path.join(data, "root.pem")])


def cmd_many(args, quarnel):
    files = sorted(glob.glob(os.path.join(args.data, "many", "*.efi")))[: args.files or None]
    if not files:
        sys.exit(f"python_bench.py: {args.data}/many/ missing (bench/make-data.sh DIR 64K)")
    tool = need(os.path.join(args.build, "tools", "quarnel-verify", "quarnel-verify"), "the tool is built")
    root = os.path.join(args.data, "root.pem")
    print(f"verify_many against quarnel-verify -j N: {len(files)} files of 64 KiB, medians of {args.runs} runs")
    print("jobs\ttool files/s\tmodule files/s\tratio\tmodule, whole process\tratio")
    for jobs in args.jobs:
        tool_times, module_times, process_times = [], [], []
        for _ in range(args.runs):
            start = time.perf_counter()
            p = subprocess.run([tool, "-j", str(jobs), "--publisher", PUBLISHER, "--trust-pem", root,
                                "--time", "none", *files], stdout=subprocess.DEVNULL)
            tool_times.append(time.perf_counter() - start)
            if p.returncode != 0:
                sys.exit("python_bench.py: the tool did not verify every file")
            start = time.perf_counter()
            verified = sum(r.ok for _, r in policy(quarnel, args.data).verify_many(files, jobs=jobs))
            module_times.append(time.perf_counter() - start)
            if verified != len(files):
                sys.exit("python_bench.py: the module did not verify every file")
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", WHOLE_PROCESS, os.path.join(args.build, "python"), args.data,
                            str(jobs)], input="\n".join(files).encode(), check=True)
            process_times.append(time.perf_counter() - start)
        t, m = len(files) / statistics.median(tool_times), len(files) / statistics.median(module_times)
        w = len(files) / statistics.median(process_times)
        print(f"{jobs}\t{t:.0f}\t{m:.0f}\t{m / t:.3f}\t{w:.0f}\t{w / t:.3f}")


def cmd_overhead(args, quarnel):
    loop = need(os.path.join(args.build, "bench", "verify_loop"), "the benchmarks are built")
    path = need(os.path.join(args.data, "signed-64K.efi"), "bench/make-data.sh DIR 64K")
    root = os.path.join(args.data, "root.pem")
    p = policy(quarnel, args.data)
    assert p.verify(path).ok
    missing = os.path.join(args.data, "no such file")
    assert p.verify(missing).status == "io"
    for name, target, calls in (("signed-64K.efi", path, args.calls), ("a missing file", missing, args.calls * 20)):
        c_times, py_times = [], []
        for _ in range(args.runs):
            c_times.append(float(subprocess.run([loop, target, root, str(calls)], stdout=subprocess.PIPE,
                                                check=True).stdout) / 1e3)
            verify = p.verify
            start = time.perf_counter_ns()
            for _ in range(calls):
                verify(target)
            py_times.append((time.perf_counter_ns() - start) / calls / 1e3)
        c, py = statistics.median(c_times), statistics.median(py_times)
        print(f"one verify beside VerifyFile, in process: {calls} calls on {name}, medians of {args.runs} runs")
        print(f"VerifyFile (C)\t{c:.2f} us\nPolicy.verify\t{py:.2f} us\ndifference\t{py - c:.2f} us")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["many", "overhead", "all"])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--data", default="build/bench-data")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--calls", type=int, default=5000, help="calls per overhead run")
    parser.add_argument("--files", type=int, default=0, help="how many of the 1,000 files (default all)")
    parser.add_argument("--jobs", type=lambda s: [int(x) for x in s.split(",")],
                        default=[1, 8, os.cpu_count() or 1], help="comma-separated -j values")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quarnel

    if args.what in ("many", "all"):
        cmd_many(args, quarnel)
    if args.what in ("overhead", "all"):
        cmd_overhead(args, quarnel)


if __name__ == "__main__":
    main()
