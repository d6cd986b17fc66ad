#!/usr/bin/env python3
"""Per-kernel registers, stack frame and spill bytes of the cuda build.

Recompiles the library's and the programs' CUDA sources of the cuda build tree (from its
compile_commands.json; --all adds the test programs) with the GPU assembler's verbose
report, in parallel, prints one line per kernel and exits non-zero when any kernel spills
registers.

    python3 bench/kernel_resources.py [--all] [build-cuda]
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ENTRY = re.compile(r"Compiling entry function '([^']+)' for '(sm_\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
REGS = re.compile(r"Used (\d+) registers")


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                             text=True, check=True).stdout.splitlines()
        return dict(zip(names, out))
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}


def report(build_dir, include_all):
    path = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(path) as f:
            commands = json.load(f)
    except OSError as e:
        sys.exit(f"kernel_resources: cannot read {path}: {e.strerror}")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    wanted = [os.path.join(top, d) + os.sep for d in ("library", "programs")]
    jobs = []
    for entry in commands:
        if not entry["file"].endswith(".cu"):
            continue
        if not include_all and not any(os.path.abspath(entry["file"]).startswith(w)
                                       for w in wanted):
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "nvcc" not in os.path.basename(args[0]):
            continue
        # Drop the output file; compile to nowhere with the assembler's report.
        cleaned, skip = [], False
        for a in args:
            if skip:
                skip = False
                continue
            if a == "-o":
                skip = True
                continue
            cleaned.append(a)
        cleaned += ["-Xptxas=-v", "-o", os.devnull]
        jobs.append((entry, cleaned))

    def compile_one(job):
        entry, cmd = job
        return entry, subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)

    kernels = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        results = list(pool.map(compile_one, jobs))
    for entry, run in results:
        if run.returncode != 0:
            sys.exit(f"kernel_resources: compiling {entry['file']} failed:\n{run.stderr}")
        current = None
        for line in run.stderr.splitlines():
            m = ENTRY.search(line)
            if m:
                current = (m.group(1), m.group(2))
                kernels.setdefault(current, {"file": os.path.relpath(entry["file"], top)})
                continue
            if current is None:
                continue
            m = FRAME.search(line)
            if m:
                kernels[current].update(stack=int(m.group(1)), spill_st=int(m.group(2)),
                                        spill_ld=int(m.group(3)))
            m = REGS.search(line)
            if m:
                kernels[current]["regs"] = int(m.group(1))
    if not kernels:
        sys.exit("kernel_resources: no kernels found")
    names = demangle(sorted({k[0] for k in kernels}))
    spills = 0
    print(f"{'arch':7} {'regs':>4} {'stack':>6} {'spill st':>8} {'spill ld':>8}  kernel")
    for (mangled, arch), r in sorted(kernels.items(), key=lambda kv: names[kv[0][0]]):
        print(f"{arch:7} {r.get('regs', 0):>4} {r.get('stack', 0):>6} {r.get('spill_st', 0):>8} "
              f"{r.get('spill_ld', 0):>8}  {names[mangled]}  [{r['file']}]")
        spills += r.get("spill_st", 0) + r.get("spill_ld", 0)
    print(f"{len(kernels)} kernels, {spills} bytes of spills")
    return 1 if spills else 0


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--all"]
    sys.exit(report(args[0] if args else "build-cuda", "--all" in sys.argv[1:]))
