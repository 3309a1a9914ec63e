"""Runs CTest and prints what matters: a summary line, every failed test
with its output, and every skipped test with the reason it gave.

    python3 tests/ctest_summary.py BUILD [ctest arguments...]

Exits with CTest's status."""
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def skip_reason(output: str, message: str) -> str:
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ]".
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                reason.append(text)
            return " ".join(reason) or "no reason given"
    return lines[-1] if lines else message


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    results = build / "Testing" / "ctest-results.xml"
    results.unlink(missing_ok=True)
    print(" ".join(["ctest", *sys.argv[2:]]) + f" in {build}", flush=True)
    ctest = subprocess.Popen(["ctest", "--output-junit", str(results), *sys.argv[2:]], cwd=build,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    for line in ctest.stdout:
        output.append(line)
        # On a terminal, one line that follows the tests as they end.
        if sys.stdout.isatty() and " Test " in line and "#" in line:
            print("\r\033[K" + line.strip()[:100], end="", flush=True)
    if sys.stdout.isatty():
        print("\r\033[K", end="")
    status = ctest.wait()
    if not results.exists():
        print("".join(output), end="")
        return status or 1
    cases = ElementTree.parse(results).getroot().findall("testcase")
    failed = [c for c in cases if c.get("status") == "fail"]
    skipped = [c for c in cases if c.get("status") == "notrun"]
    for case in failed:
        print(f"FAILED {case.get('name')}")
        print("    " + (case.findtext("system-out") or "").strip().replace("\n", "\n    "))
    time = next((line.strip() for line in output if line.startswith("Total Test time")), "")
    print(f"{len(cases)} tests: {len(cases) - len(failed) - len(skipped)} passed, {len(failed)} failed, "
          f"{len(skipped)} skipped. {time}")
    if skipped:
        print("Skipped:")
        for case in skipped:
            reason = skip_reason(case.findtext("system-out") or "", case.find("skipped").get("message", ""))
            print(f"    {case.get('name')}: {reason}")
    if failed:
        print("Failed: " + ", ".join(c.get("name") for c in failed))
        print(f"Every test's output: {build / 'Testing' / 'Temporary' / 'LastTest.log'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
