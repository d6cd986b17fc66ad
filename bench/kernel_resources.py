#!/usr/bin/env python3
"""Per-kernel registers, stack frame and spill bytes of the cuda build, the occupancy of the
device fills and reductions, and the loads in flight in the reductions' machine code.

Recompiles the library's and the programs' CUDA sources of the cuda build tree (from its
compile_commands.json; --all adds the test programs) with the GPU assembler's verbose
report, in parallel, prints one line per kernel and exits non-zero when any kernel spills
registers.

Then, when the build has tests/device/device_launch_report (the launch plans of the fills
and reductions), prints per kernel and n = 2^20, 2^22, 2^24 the GPU threads launched, the
theoretical occupancy from the kernel's registers and block size, and the share of a
30-multiprocessor GPU (1024 threads each, 16 blocks, 64K registers: sm_75) and of a
108-multiprocessor GPU (2048 threads, 32 blocks, 64K registers: sm_80) it keeps busy.

Last, when cuobjdump is found (on PATH, in a venv at <build>/sass-venv, or importable from
the PyPI wheel nvidia-cuda-cuobjdump), prints for each reduction kernel the most global
loads its machine code issues before an instruction that uses a loaded value. Both extra
reports are skipped with a note when their tool is missing; they never change the exit
status.

    python3 bench/kernel_resources.py [--all] [build-cuda]
"""
import concurrent.futures
import glob
import json
import os
import re
import shlex
import shutil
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
    regs = {names[m]: r.get("regs", 0) for (m, _), r in kernels.items()}
    occupancy_report(build_dir, regs)
    loads_in_flight_report(build_dir, commands)
    return 1 if spills else 0


# name: (multiprocessors, max threads, max warps, max blocks, registers) per multiprocessor
GPUS = [("30-SM sm_75", 30, 1024, 32, 16, 65536), ("108-SM sm_80", 108, 2048, 64, 32, 65536)]


def resident_blocks(regs, block_threads, max_warps, max_blocks, registers):
    """Blocks one multiprocessor holds at once (registers allocated per warp in 256s)."""
    warps = (block_threads + 31) // 32
    per_warp = ((max(regs, 1) * 32 + 255) // 256) * 256
    by_regs = (registers // per_warp) // warps
    return max(0, min(max_blocks, max_warps // warps, by_regs))


def occupancy_report(build_dir, regs):
    tool = os.path.join(build_dir, "tests", "device", "device_launch_report")
    if not os.access(tool, os.X_OK):
        print(f"\noccupancy: {tool} not built; skipped")
        return
    run = subprocess.run([tool], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"\noccupancy: {tool} failed; skipped")
        return
    plans = {}
    for line in run.stdout.splitlines():
        f = line.split()
        if len(f) == 9 and f[0] == "plan":
            plans[(f[1], int(f[3]), int(f[4]))] = (f[2], int(f[6]), int(f[7]), int(f[8]))
    print("\nOccupancy of the device fills and reductions: GPU threads launched, theoretical")
    print("occupancy (resident warps / max warps per multiprocessor), multiprocessors with a")
    print("block, and the launched warps per multiprocessor.")
    print(f"{'operation':18} {'n':>9} {'regs':>4} | " +
          " | ".join(f"{g[0]:>12}: {'threads':>7} {'blk':>4} {'occ':>4} {'busy':>5} {'w/SM':>5}"
                     for g in GPUS))
    ops = []
    for (op, _, _) in plans:
        if op not in ops:
            ops.append(op)
    for op in ops:
        for n in (1 << 20, 1 << 22, 1 << 24):
            cells = []
            kregs = None
            for name, sms, max_threads, max_warps, max_blocks, registers in GPUS:
                plan = plans.get((op, n, sms))
                if plan is None:
                    cells.append(f"{name:>12}: {'-':>7}")
                    continue
                kernel, blocks, block_threads, threads = plan
                match = [r for k, r in regs.items() if kernel in k]
                kregs = match[0] if match else 0
                per_sm = resident_blocks(kregs, block_threads, max_warps, max_blocks, registers)
                warps = (block_threads + 31) // 32
                occ = per_sm * warps / max_warps
                busy = min(blocks, sms) / sms
                warps_per_sm = min(blocks, per_sm * sms) * warps / sms
                cells.append(f"{name:>12}: {threads:>7} {block_threads:>4} {occ:>4.0%} "
                             f"{busy:>5.0%} {warps_per_sm:>5.1f}")
            print(f"{op:18} {n:>9} {kregs if kregs is not None else 0:>4} | " + " | ".join(cells))


def find_cuobjdump(build_dir):
    found = shutil.which("cuobjdump")
    if found:
        return found
    pattern = os.path.join(build_dir, "sass-venv", "lib", "python3*", "site-packages", "nvidia",
                           "*", "bin", "cuobjdump")
    for path in sorted(glob.glob(pattern)):
        if os.access(path, os.X_OK):
            return path
    try:
        import nvidia  # the PyPI wheels install into this namespace package
        for root in nvidia.__path__:
            for path in glob.glob(os.path.join(root, "*", "bin", "cuobjdump")):
                if os.access(path, os.X_OK):
                    return path
    except ImportError:
        pass
    return None


SASS_FUNCTION = re.compile(r"Function : (\S+)")
SASS_INSTR = re.compile(r"/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)\s*([^;]*);")
REGISTER = re.compile(r"\bR(\d+)\b")


def loads_before_use(instructions):
    """Most global loads issued in a row before an instruction reads one of their results."""
    best, pending = 0, set()
    count = 0
    for op, operands in instructions:
        regs = REGISTER.findall(operands)
        if op.startswith("LDG"):
            dest = regs[0] if regs else None
            sources = set(regs[1:])
            if sources & pending:
                pending, count = set(), 0
            if dest is not None:
                width = 4 if ".128" in op else 2 if ".64" in op else 1
                pending |= {str(int(dest) + k) for k in range(width)}
            count += 1
            best = max(best, count)
            continue
        if set(regs[1:] if regs else []) & pending or (regs and regs[0] in pending and
                                                      not op.startswith(("MOV", "IMAD.MOV"))):
            pending, count = set(), 0
    return best


def loads_in_flight_report(build_dir, commands):
    tool = find_cuobjdump(build_dir)
    if tool is None:
        print("\nloads in flight: cuobjdump not found (pip install nvidia-cuda-cuobjdump "
              f"nvidia-cuda-nvdisasm into {os.path.join(build_dir, 'sass-venv')}); skipped")
        return
    objects = []
    for entry in commands:
        if not entry["file"].endswith("qelcuarray_dops.cu"):
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        out = entry.get("output")
        if out is None and "-o" in args:
            out = args[args.index("-o") + 1]
        if out:
            objects.append(os.path.join(entry["directory"], out))
    objects = [o for o in objects if os.path.exists(o)]
    if not objects:
        print("\nloads in flight: the object of qelcuarray_dops.cu is not built; skipped")
        return
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(tool) + os.pathsep + env.get("PATH", "")
    run = subprocess.run([tool, "-sass", objects[0]], capture_output=True, text=True, env=env)
    if run.returncode != 0:
        print(f"\nloads in flight: {tool} failed: {run.stderr.strip()}; skipped")
        return
    functions, current = {}, None
    for line in run.stdout.splitlines():
        m = SASS_FUNCTION.search(line)
        if m:
            current = m.group(1)
            functions[current] = []
            continue
        m = SASS_INSTR.search(line)
        if m and current is not None:
            functions[current].append((m.group(1), m.group(2)))
    names = demangle(sorted(functions))
    print("\nLoads in flight per thread in the reductions' machine code (global loads issued")
    print("before an instruction uses one of their results):")
    for mangled in sorted(functions, key=lambda k: names[k]):
        name = names[mangled]
        if "sum" not in name and "minmax" not in name:
            continue
        instrs = functions[mangled]
        total = sum(1 for op, _ in instrs if op.startswith("LDG"))
        print(f"  {loads_before_use(instrs):>3} in flight, {total:>3} loads in all  {name}")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--all"]
    sys.exit(report(args[0] if args else "build-cuda", "--all" in sys.argv[1:]))
