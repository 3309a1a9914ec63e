"""The example script in examples/ runs as a user would run it."""

import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "invert.py"


def test_example_script():
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    assert lines[0] == "inverse: [[-2.0, 1.0], [1.5, -0.5]]"
    assert lines[1] == "stack: [[[-2.0, 1.0], [1.5, -0.5]], [[-1.0, 0.5], [0.75, -0.25]]]"
    assert lines[2].startswith("refused: ") and len(lines) == 3
