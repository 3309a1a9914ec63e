#!/usr/bin/env python3
"""Stacks of small matrices: korvane.inv against numpy.linalg.inv on the same float32 stack.

Each round times both on every CPU the process may use and again with the
process pinned to one of them, interleaved; the table has the medians and
their ratios. korvane's threads follow the CPUs the calling thread may use.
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
    every = os.sched_getaffinity(0)
    one = {min(every)}
    print(f"{len(every)} CPUs, load average {os.getloadavg()[0]:.2f}; medians of {rounds} rounds, seconds")
    print(f"{'stack':>14} {'CPUs':>5} {'numpy':>8} {'korvane':>8} {'korvane/numpy':>14}")
    for count, n in STACKS:
        a = dominant_stack(count, n)
        times = {}
        for _ in range(rounds):
            for cpus in (every, one):
                os.sched_setaffinity(0, cpus)
                for name, function in (("numpy", np.linalg.inv), ("korvane", korvane.inv)):
                    times.setdefault((name, len(cpus)), []).append(seconds(function, a))
        os.sched_setaffinity(0, every)
        for cpus in (every, one):
            numpy_s, korvane_s = (statistics.median(times[name, len(cpus)]) for name in ("numpy", "korvane"))
            stack = f"{count} x {n}x{n}"
            print(f"{stack:>14} {len(cpus):>5} {numpy_s:8.4f} {korvane_s:8.4f} {korvane_s / numpy_s:14.2f}")
        many, single = (statistics.median(times["korvane", len(c)]) for c in (every, one))
        print(f"{'':>14} korvane on {len(every)} CPUs / on 1: {many / single:.2f}")


if __name__ == "__main__":
    main()
