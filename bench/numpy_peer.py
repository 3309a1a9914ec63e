"""Korvane's host path against numpy's float32 inv, both on one thread.

    python bench/numpy_peer.py build/host/libkorvane.so [n ...]

Calls the library through ctypes (no package needed) and numpy.linalg.inv
under threadpoolctl's limit of one BLAS thread, alternately, on the same
diagonally dominant matrix; prints the median of each and their ratio.
numpy's OpenBLAS picks its kernels by OPENBLAS_CORETYPE where that is set:
say which it ran, since an older core type makes it slower."""
import ctypes
import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits


def matrix(n: int) -> np.ndarray:
    rng = np.random.default_rng(n)
    a = rng.uniform(-1, 1, (n, n)).astype(np.float32)
    a[np.diag_indices(n)] += n
    return a


def main() -> None:
    library = ctypes.CDLL(sys.argv[1])
    korvane = library.korvane
    korvane.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    orders = [int(n) for n in sys.argv[2:]] or [256, 512, 1024, 2048]
    with threadpool_limits(limits=1, user_api="blas"):
        for info in threadpool_info():
            if info["user_api"] == "blas":
                print(f"numpy {np.__version__}, {info['internal_api']} {info['version']}, "
                      f"kernels for {info.get('architecture')}, {info['num_threads']} thread")
        print("n      korvane s   numpy s   ratio")
        for n in orders:
            a = matrix(n)
            x = np.empty_like(a)
            repeats = max(3, min(21, int(2e9 / n**3)))
            ours, theirs = [], []
            for _ in range(repeats):
                start = time.perf_counter()
                assert korvane(a.ctypes.data, x.ctypes.data, n, 0) == 0
                ours.append(time.perf_counter() - start)
                start = time.perf_counter()
                np.linalg.inv(a)
                theirs.append(time.perf_counter() - start)
            k, p = statistics.median(ours), statistics.median(theirs)
            print(f"{n:<6} {k:<11.4g} {p:<9.4g} {k / p:.2f}")


if __name__ == "__main__":
    main()
