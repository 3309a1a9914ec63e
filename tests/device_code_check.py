#!/usr/bin/env python3
"""Checks what nvcc made of the kernels, instruction by instruction.

  device_code_check.py ptx KEEP_DIR ARCHITECTURE...
  device_code_check.py sass LIBRARY TOOLS_DIR NVCC_DIR ARCHITECTURE...

The arithmetic must stay the one the emulator runs: in the PTX only mul.rn,
sub.rn, rcp.rn and abs on floats (no fused multiply-add, no flushed
subnormals, no approximate or hardware division), one correctly rounded
reciprocal per quotient; in the machine code of every architecture each
product an FMUL and each difference an FADD, fused multiply-adds and
flushing only inside the reciprocal's own refinement, and no local memory.

The sass check finds cuobjdump next to nvcc or on PATH, or else installs
NVIDIA's wheels into a virtual environment in TOOLS_DIR; when it cannot have
them it exits with 77 (skipped).
"""

import glob
import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77
KERNELS = {
    "GPUsetIdentity": False,  # kernel: whether it divides
    "eliminateBlockL_kernel": True,
    "eliminateBlockU_kernel": True,
    "adjustRowL_kernel": False,
    "adjustRowU_kernel": False,
    "eliminateColL_kernel": True,
    "eliminateColU_kernel": True,
    "eliminateRestL_kernel": False,
    "eliminateRestU_kernel": False,
    "normalizeDiag_kernel": True,
}
FLOAT_ARITHMETIC = {"mul.rn.f32", "sub.rn.f32", "rcp.rn.f32", "abs.f32"}
MOVES = ("ld.", "st.", "mov.", "setp.", "selp.", "cvt.")
SCALING_TEST = "0f7E800000"  # 2^126: a quotient scales its operands above it
SHARED_LIMIT = 3264  # three 16 x 17 tiles of floats; cuobjdump adds the 1 KB sm_90 on keep for itself
WHEELS = ["nvidia-cuda-cuobjdump>=13.0,<14", "nvidia-cuda-nvdisasm>=13.0,<14"]


def report(faults, limit=40):
    for fault in faults[:limit]:
        print("FAULT", fault)
    if len(faults) > limit:
        print(f"... and {len(faults) - limit} more")


def kernel_name(mangled):
    for name in KERNELS:
        if name in mangled:
            return name
    return None


# ---- PTX ------------------------------------------------------------------

def ptx_entries(text):
    """{mangled name: ([opcode, ...], body)} for every kernel of a PTX file."""
    entries = {}
    for match in re.finditer(r"\.entry\s+(\w+)\((.*?)^\}", text, re.S | re.M):
        opcodes = []
        for line in match.group(2).splitlines():
            line = line.split("//")[0].strip()
            line = re.sub(r"^@!?%\w+\s+", "", line)
            if line and not line.startswith((".", "$", "{", "}", ")")):
                opcodes.append(line.split()[0].rstrip(";"))
        entries[match.group(1)] = (opcodes, match.group(2))
    return entries


def ptx_faults(where, opcodes, body):
    faults = []
    for op in opcodes:
        floating = any(part in ("f16", "f32", "f64", "bf16") for part in op.split("."))
        if op.startswith(("fma", "div")) or ".ftz" in op or ".approx" in op:
            faults.append(f"{where}: {op}")
        elif floating and not op.startswith(MOVES) and op not in FLOAT_ARITHMETIC:
            faults.append(f"{where}: {op} is not one of {sorted(FLOAT_ARITHMETIC)}")
    shared = sum(int(size) for size in re.findall(r"\.shared\s.*?\[(\d+)\];", body))
    if shared > SHARED_LIMIT:
        faults.append(f"{where}: {shared} bytes of shared memory")
    reciprocals = opcodes.count("rcp.rn.f32")
    quotients = body.count(SCALING_TEST)
    if reciprocals != quotients:
        faults.append(f"{where}: {quotients} quotients but {reciprocals} rcp.rn.f32")
    if KERNELS.get(kernel_name(where), False) != (reciprocals > 0):
        faults.append(f"{where}: {reciprocals} rcp.rn.f32")
    return faults


def check_ptx(directory, architectures):
    """The PTX nvcc kept in directory, for each of the architectures."""
    faults, kernels = [], 0
    # nvcc names a kept file after its architecture only when it builds
    # several, so each file is known by the target it declares.
    texts = {}
    for path in glob.glob(os.path.join(directory, "*.ptx")):
        with open(path) as f:
            text = f.read()
        target = re.search(r"^\.target\s+sm_(\w+)", text, re.MULTILINE)
        if target:
            texts.setdefault(target.group(1), []).append(text)
    for architecture in architectures:
        found = set()
        for text in texts.get(architecture, []):
            for mangled, (opcodes, body) in ptx_entries(text).items():
                name = f"compute_{architecture} {kernel_name(mangled) or mangled}"
                faults += ptx_faults(name, opcodes, body)
                found.add(kernel_name(mangled))
                kernels += 1
        faults += [f"compute_{architecture}: kernel {k} missing" for k in KERNELS if k not in found]
    report(faults)
    print(f"{kernels} kernels on compute_{' compute_'.join(architectures)}, {len(faults)} faults")
    return 1 if faults or kernels == 0 else 0


# ---- SASS -----------------------------------------------------------------

def find_cuobjdump(tools_dir, nvcc_dir):
    found = shutil.which("cuobjdump", path=os.pathsep.join([nvcc_dir, os.environ.get("PATH", "")]))
    if found:
        return found
    venv = os.path.join(tools_dir, "venv")
    pattern = os.path.join(venv, "lib", "python*", "site-packages", "nvidia", "*", "bin", "cuobjdump")
    if not glob.glob(pattern):
        print(f"installing {' '.join(WHEELS)} into {venv}")
        try:
            subprocess.run([sys.executable, "-m", "venv", venv], check=True)
            subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--quiet", *WHEELS],
                           check=True, timeout=600)
        except (OSError, subprocess.SubprocessError) as error:
            print(f"cannot install cuobjdump ({error})")
            return None
    found = glob.glob(pattern)
    return found[0] if found else None


class Instruction:
    def __init__(self, address, predicate, opcode, operands):
        self.address, self.predicate, self.opcode = address, predicate, opcode
        self.operands = [o.strip().replace(".reuse", "") for o in operands.split(",")] if operands else []


def sass_functions(text):
    """[(architecture, mangled name, [Instruction])] from cuobjdump -sass."""
    functions, architecture, current = [], None, None
    line_re = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)\s*([^;]*);")
    for line in text.splitlines():
        if m := re.search(r"code for (sm_\w+)", line):
            architecture = m.group(1)
        elif m := re.search(r"Function : (\S+)", line):
            current = []
            functions.append((architecture, m.group(1), current))
        elif current is not None and (m := line_re.search(line)):
            current.append(Instruction(int(m.group(1), 16), (m.group(2) or "").strip(), m.group(3), m.group(4)))
    return functions


def refinement(code, start):
    """Indices of the correctly rounded refinement of the MUFU.RCP at start:
    e = y*r - 1, e' = -e (flushed), r' = r*e' + r; None if it is missing."""
    rcp = code[start]
    r, y = rcp.operands[0], rcp.operands[1]
    steps, e, e2 = [start], None, None
    for i in range(start + 1, len(code)):
        ins = code[i]
        if ins.predicate != rcp.predicate:
            continue
        ops = ins.operands
        if e is None and ins.opcode == "FFMA" and sorted(ops[1:3]) == sorted([r, y]) and ops[3] == "-1":
            e = ops[0]
        elif e is not None and e2 is None and ins.opcode == "FADD.FTZ" and ops[1:] == [f"-{e}", "-RZ"]:
            e2 = ops[0]
        elif e2 is not None and ins.opcode == "FFMA" and sorted(ops[1:3]) == sorted([r, e2]) and ops[3] == r:
            return steps + [i]
        else:
            continue
        steps.append(i)
    return None


def sass_faults(architecture, name, code):
    where = f"{architecture} {kernel_name(name) or name}"
    calls = [int(i.operands[0], 16) for i in code if i.opcode.startswith("CALL") and i.operands]
    # The reciprocal's slow path (subnormal and huge divisors) is a
    # subroutine after the kernel's code, and the only one it may call.
    body_end = min(calls) if calls else None
    body = [i for i in code if body_end is None or i.address < body_end]
    faults = []
    if calls and not any(i.opcode == "MUFU.RCP" for i in code[len(body):]):
        faults.append(f"{where}: calls a subroutine that is not the reciprocal's")
    reciprocal = set()
    for index, ins in enumerate(body):
        if ins.opcode == "MUFU.RCP":
            steps = refinement(body, index)
            if steps is None:
                faults.append(f"{where} {ins.address:#06x}: MUFU.RCP without its refinement")
            else:
                reciprocal.update(steps)
    for index, ins in enumerate(body):
        if index in reciprocal:
            continue
        if ins.opcode.startswith("FFMA") or ".FTZ" in ins.opcode or (
                ins.opcode.startswith("MUFU") and ins.opcode != "MUFU.RCP"):
            faults.append(f"{where} {ins.address:#06x}: {ins.opcode} {', '.join(ins.operands)}")
    for ins in code:
        if ins.opcode.startswith(("LDL", "STL")):
            faults.append(f"{where} {ins.address:#06x}: local memory ({ins.opcode})")
    return faults


def resource_faults(text):
    faults, registers = [], []
    architecture = None
    for line in text.splitlines():
        if m := re.search(r"arch = (sm_\w+)", line):
            architecture = m.group(1)
        if m := re.search(r"Function (\S+):", line):
            name = m.group(1)
        if m := re.search(r"REG:(\d+) STACK:(\d+) .*LOCAL:(\d+)", line):
            reg, stack, local = map(int, m.groups())
            registers.append(reg)
            if stack or local:
                faults.append(f"{architecture} {kernel_name(name)}: {stack} bytes of stack, {local} of local memory")
    return faults, registers


def check_sass(library, tools_dir, nvcc_dir, expected):
    cuobjdump = find_cuobjdump(tools_dir, nvcc_dir)
    if cuobjdump is None:
        print("skipped: no cuobjdump")
        return SKIPPED
    env = dict(os.environ, PATH=os.pathsep.join([os.path.dirname(cuobjdump), os.environ.get("PATH", "")]))

    def run(*args):
        return subprocess.run([cuobjdump, *args, library], env=env, check=True, capture_output=True,
                              text=True).stdout

    print(run("--list-elf"), end="")
    functions = sass_functions(run("-sass"))
    faults = []
    for architecture, name, code in functions:
        faults += sass_faults(architecture, name, code)
    architectures = sorted({a for a, _, _ in functions}, key=lambda a: int(re.sub(r"\D", "", a)))
    if architectures != [f"sm_{a}" for a in expected]:
        faults.append(f"machine code for {' '.join(architectures)}, expected sm_{' sm_'.join(expected)}")
    for architecture in architectures:
        names = {kernel_name(n) for a, n, _ in functions if a == architecture}
        faults += [f"{architecture}: kernel {k} missing" for k in KERNELS if k not in names]
    more, registers = resource_faults(run("-res-usage"))
    faults += more
    report(faults)
    print(f"{len(functions)} kernels on {' '.join(architectures)}, "
          f"{min(registers, default=0)}-{max(registers, default=0)} registers, {len(faults)} faults")
    return 1 if faults or not functions else 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "ptx":
        return check_ptx(argv[2], argv[3:])
    if len(argv) >= 6 and argv[1] == "sass":
        return check_sass(argv[2], argv[3], argv[4], argv[5:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
