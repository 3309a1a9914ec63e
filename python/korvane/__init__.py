"""Inverts dense square matrices of floats, on the host or on a CUDA device.

``inv(a)`` returns the inverse of a square matrix, or of every matrix of a
stack of shape (..., n, n), as a new float32 array, with the same bits on
every machine, thread count and back-end. A result that the library's
accuracy check rejects comes back all the same, with an
``InaccurateWarning``: it has fewer than two correct digits.

Environment variables the library reads at each call:

KORVANE_THREADS
    N > 1 lets one inversion on the host path share its rows out to N
    threads (0: every core the process may use); the result is the same for
    every N. Unset, a call runs on the thread that makes it.
KORVANE_DEVICE
    The back-end of the device path (``gpu=True``): ``cuda``, ``opencl``,
    ``cpu``, the same bits fast on the CPU, or ``emulator``, the CPU
    stand-in for a GPU.
KORVANE_LIBRARY
    Another build of the library to load in place of the package's own.

A setting that does not parse counts as unset: the library cannot say so.
"""

from __future__ import annotations

import ctypes
import os
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from numpy.linalg import LinAlgError

__version__ = "0.1.0"

__all__ = [
    "inv",
    "LinAlgError",
    "InaccurateWarning",
    "OK",
    "ENOMEM",
    "EINVAL",
    "EDEVICE",
    "EBREAKDOWN",
    "EINACCURATE",
    "__version__",
]

# The result codes of the C interface, as korvane.h defines them.
OK = 0
ENOMEM = -1
EINVAL = -2
EDEVICE = -3
EBREAKDOWN = -4
EINACCURATE = -5


class InaccurateWarning(RuntimeWarning):
    """The inverse has fewer than two correct digits.

    The matrix is too ill-conditioned for float32, or a small pivot destroyed
    the result, since korvane exchanges no rows. warnings.simplefilter("error")
    turns it into an exception.
    """


_LIBRARY_NAMES = {"win32": "Korvane.dll", "darwin": "libkorvane.dylib"}
_INT_MAX = 2**31 - 1


def _library_path() -> str:
    return os.environ.get("KORVANE_LIBRARY") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAMES.get(sys.platform, "libkorvane.so")
    )


def _load() -> Callable[[int, int, int, int], int]:
    library = ctypes.CDLL(_library_path())
    function = library.korvane
    function.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    function.restype = ctypes.c_int
    return function


_korvane = _load()


def _square_float32(a: npt.ArrayLike) -> np.ndarray:
    """a as a C-contiguous float32 stack of square matrices, copied only when needed."""
    array = np.asarray(a)
    if np.iscomplexobj(array):
        raise ValueError("korvane.inv: complex matrices are not supported")
    if array.ndim < 2:
        raise ValueError(f"korvane.inv: expected a matrix or a stack of matrices, got {array.ndim} dimensions")
    rows, columns = array.shape[-2:]
    if rows != columns:
        raise ValueError(f"korvane.inv: the matrices are not square: {rows} x {columns}")
    if rows > _INT_MAX:
        raise ValueError(f"korvane.inv: the order {rows} is too large")
    try:
        return np.ascontiguousarray(array, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise ValueError(f"korvane.inv: the matrix does not convert to float32: {error}") from None


def _output(out: Optional[np.ndarray], shape: tuple) -> np.ndarray:
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray) or out.dtype != np.float32 or out.shape != shape:
        raise ValueError(f"korvane.inv: out must be a float32 array of shape {shape}")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("korvane.inv: out must be C-contiguous and writeable")
    return out


def _workers(count: int) -> int:
    """Threads for a stack of count matrices: no more than the CPUs this process may use."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count() or 1
    return max(1, min(count, cpus))


def _invert_all(a: np.ndarray, x: np.ndarray, gpu: bool) -> np.ndarray:
    """One library call per matrix of the stack; the result code of each."""
    n = a.shape[-1]
    matrices = a.reshape(-1, n, n)
    inverses = x.reshape(-1, n, n)
    results = np.zeros(len(matrices), dtype=np.int64)
    flag = 1 if gpu else 0

    def run(chunk: range) -> None:
        for i in chunk:
            results[i] = _korvane(matrices[i].ctypes.data, inverses[i].ctypes.data, n, flag)

    # Calls release the GIL: contiguous chunks, one per thread, run at once.
    workers = _workers(len(matrices))
    if workers == 1:
        run(range(len(matrices)))
    else:
        bounds = [len(matrices) * w // workers for w in range(workers + 1)]
        chunks = [range(start, stop) for start, stop in zip(bounds, bounds[1:])]
        with ThreadPoolExecutor(max_workers=workers) as pool:
            list(pool.map(run, chunks))
    return results


def _check(result: int, x: np.ndarray, where: str = "") -> np.ndarray:
    """Raises or warns what Python users expect for a result code other than OK."""
    if result == OK:
        return x
    if result == EINACCURATE:
        # The warning points at the caller of inv.
        warnings.warn(
            f"korvane.inv: the result{where} has fewer than two correct digits: the matrix is ill-conditioned "
            "or needs row exchanges, which korvane does not make",
            InaccurateWarning,
            stacklevel=3,
        )
        return x
    if result == EBREAKDOWN:
        error = LinAlgError(f"matrix{where} is singular or needs row exchanges")
        error.inverse = x
        raise error
    if result == ENOMEM:
        raise MemoryError(f"korvane.inv: not enough memory for the working matrix{where}")
    if result == EINVAL:
        raise ValueError("korvane.inv: the matrix is too large for this platform")
    if result == EDEVICE:
        device = os.environ.get("KORVANE_DEVICE") or "the default back-end"
        raise RuntimeError(
            f"korvane.inv: the device path could not run on {device}: no usable CUDA or OpenCL device, "
            "a runtime call failed, or the library was built without this back-end; "
            "KORVANE_DEVICE=emulator runs the same kernels on the CPU"
        )
    raise RuntimeError(f"korvane.inv: unknown result code {result}")


def inv(
    a: npt.ArrayLike, *, gpu: bool = False, out: Optional[npt.NDArray[np.float32]] = None
) -> npt.NDArray[np.float32]:
    """The inverse of the square matrix a, or of each matrix of a stack, as float32.

    a is anything numpy.asarray accepts, of shape (n, n) or (..., n, n); it
    is converted to C-contiguous float32. Each matrix is one call of the
    library, and the calls of a stack run on a pool of threads, each giving
    the bits it gives alone. With gpu=True the device path runs instead of
    the host path (KORVANE_DEVICE chooses its back-end); KORVANE_THREADS
    lets each call on the host path share its work out to threads. out, when
    given, is a C-contiguous float32 array of the same shape that receives
    the result; it may be a itself. An empty matrix, (0, 0), gives an empty
    result.

    Warns with InaccurateWarning, and returns the computed array, when the
    result has fewer than two correct digits (checked in one direction: the
    matrix is ill-conditioned or needs row exchanges). Raises
    numpy.linalg.LinAlgError when the elimination meets infinities or NaNs
    (the matrix is singular or needs row exchanges; the computed array is
    the error's `inverse`), MemoryError, ValueError for arguments that are
    not square real matrices, and RuntimeError when the device path cannot
    run. In a stack, the first matrix that fails decides, and a warning
    names the first inaccurate one when none fails.
    """
    matrices = _square_float32(a)
    x = _output(out, matrices.shape)
    if x.size == 0:
        return x
    # The library works in place only on the very same buffer.
    if x is not matrices and np.shares_memory(matrices, x):
        matrices = matrices.copy()
    results = _invert_all(matrices, x, gpu)
    # A failure outweighs an inaccurate result anywhere in the stack.
    failed = np.flatnonzero((results != OK) & (results != EINACCURATE))
    if len(failed) == 0:
        failed = np.flatnonzero(results == EINACCURATE)
    if len(failed) == 0:
        return x
    first = int(failed[0])
    index = np.unravel_index(first, matrices.shape[:-2])
    where = f" [{', '.join(str(int(i)) for i in index)}]" if matrices.ndim > 2 else ""
    return _check(int(results[first]), x, where)
