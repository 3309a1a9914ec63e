#!/usr/bin/env python3
"""Stacks of small matrices: korvane.inv against numpy.linalg.inv on the same float32 stack.

Runs the two interleaved, several rounds, and prints the medians and their
ratio. The stack uses the CPUs this process may use: compare
`taskset -c 0 python bench/python_stacks.py` with the same on every CPU.
"""

import argparse
import os
import statistics
import time

import numpy as np

import korvane

STACKS = [(100_000, 3), (20_000, 16)]


def dominant_stack(count, n, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, (count, n, n)) + n * np.eye(n)).astype(np.float32)


def seconds(function, a):
    start = time.perf_counter()
    function(a)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    rounds = parser.parse_args().rounds
    print(f"CPUs usable: {len(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.2f}")
    print(f"{'stack':>16} {'numpy s':>10} {'korvane s':>10} {'korvane/numpy':>14}")
    for count, n in STACKS:
        a = dominant_stack(count, n)
        times = {"numpy": [], "korvane": []}
        for _ in range(rounds):
            times["numpy"].append(seconds(np.linalg.inv, a))
            times["korvane"].append(seconds(korvane.inv, a))
        numpy_s, korvane_s = (statistics.median(times[k]) for k in ("numpy", "korvane"))
        print(f"{f'{count} x {n}x{n}':>16} {numpy_s:10.4f} {korvane_s:10.4f} {korvane_s / numpy_s:14.2f}")


if __name__ == "__main__":
    main()
