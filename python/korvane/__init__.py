"""Inverts dense square matrices of floats, on the host or on a GPU.

``inv(a)`` returns the inverse of a square matrix, or of every matrix of a
stack of shape (..., n, n), as a float32 array, with the same bits on every
machine, thread count and back-end. A result that the library's accuracy
check rejects comes back all the same, with an ``InaccurateWarning``.

Environment variables the library reads at each call:

KORVANE_THREADS
    N > 1 lets one inversion on the host path share its rows out to N
    threads (0: every core the process may use); the result is the same for
    every N. Unset, a call runs on the thread that makes it.
KORVANE_DEVICE
    The back-end of the device path (``gpu=True``): ``cuda``, a CUDA GPU;
    ``opencl``, any OpenCL device; ``emulator``, the CPU stand-in for a
    GPU that runs the kernels as a GPU would; ``cpu``, the same kernels as
    plain loops on the CPU. All give the same bits.
KORVANE_LIBRARY
    Another build of the library to load in place of the package's own.

A setting that does not parse counts as unset: the library cannot say so.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import sys
import threading
import warnings
from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt
from numpy.linalg import LinAlgError

from . import _stacks

# Before the interpreter finalizes, no other thread may still be inside a
# stack waiting to take the interpreter lock back.
atexit.register(_stacks.before_exit)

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
    """The library's check rejected the result.

    X·A·v − v is more than 1/100 of v for its fixed test vector v: a
    residual, not the error of X. The cause is a small pivot (no rows are
    exchanged) or a matrix too ill-conditioned for float32.
    warnings.simplefilter("error") turns it into an exception.
    """


_LIBRARY_NAMES = {"win32": "Korvane.dll", "darwin": "libkorvane.dylib"}
_INT_MAX = 2**31 - 1
# Element types inv converts to float32: booleans, integers, floats.
_REAL_KINDS = "biuf"


def _library_path() -> str:
    return os.environ.get("KORVANE_LIBRARY") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAMES.get(sys.platform, "libkorvane.so")
    )


# The extension calls the library's entry point by its address; the handle
# kept here keeps the library loaded.
_library = ctypes.CDLL(_library_path())
_korvane_address: int = ctypes.cast(_library.korvane, ctypes.c_void_p).value


def _square_float32(array: np.ndarray) -> np.ndarray:
    """array as a C-contiguous, aligned float32 stack of square matrices, copied only when needed."""
    if array.ndim < 2:
        raise LinAlgError(f"korvane.inv: expected a matrix or a stack of matrices, got {array.ndim} dimensions")
    rows, columns = array.shape[-2:]
    if rows != columns:
        raise LinAlgError(f"korvane.inv: the matrices are not square: {rows} x {columns}")
    if array.dtype.kind == "c":
        raise ValueError("korvane.inv: complex matrices are not supported")
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"korvane.inv: array type {array.dtype} is not supported: the elements must be numbers")
    if rows > _INT_MAX:
        raise ValueError(f"korvane.inv: the order {rows} is too large")
    if array.dtype.kind == "f" and array.dtype.itemsize > 4:
        # What leaves float32's range is named if the inversion fails.
        with np.errstate(over="ignore", under="ignore"):
            return np.require(array, np.float32, ["C_CONTIGUOUS", "ALIGNED"])
    return np.require(array, np.float32, ["C_CONTIGUOUS", "ALIGNED"])


def _output(out: Optional[np.ndarray], shape: tuple) -> np.ndarray:
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray) or out.dtype != np.float32 or out.shape != shape:
        raise ValueError(f"korvane.inv: out must be a float32 array of shape {shape}")
    if not (out.flags.c_contiguous and out.flags.aligned and out.flags.writeable):
        raise ValueError("korvane.inv: out must be C-contiguous, aligned and writeable")
    return out


def _workers(count: int, n: int, gpu: bool) -> int:
    """Threads for a stack: one per CPU the process may use, fewer when the stack is too small to share."""
    # A host call of order n takes roughly 500 + 8n² + n³/4 ns on a current
    # x86 core; a thread pays for its start, on a busy machine, with some
    # 200 µs of work.
    wanted = count if gpu else min(count, count * (500 + 8 * n**2 + n**3 // 4) // 200_000)
    # Counting the CPUs reads files: not for a lone small matrix.
    return 1 if wanted <= 1 else min(wanted, _stacks.usable_cpus())


def _invert_all(a: np.ndarray, x: np.ndarray, gpu: bool) -> np.ndarray:
    """One library call per matrix of the stack; the result code of each."""
    n = a.shape[-1]
    matrices = a.reshape(-1, n, n)
    results = np.empty(len(matrices), dtype=np.int32)
    workers = _workers(len(matrices), n, gpu)
    main_thread = threading.current_thread() is threading.main_thread()
    _stacks.invert(_korvane_address, matrices, x.reshape(-1, n, n), results, gpu, workers, main_thread)
    return results


def _range_lost(original: np.ndarray, converted: np.ndarray) -> str:
    """What converting original to float32 lost to float32's range, in words; '' when nothing."""
    if original.dtype.kind != "f" or original.dtype.itemsize <= 4:
        return ""
    float32 = np.finfo(np.float32)
    magnitude = np.abs(original)
    overflow = magnitude[np.isfinite(original) & np.isinf(converted)]
    underflow = magnitude[(original != 0) & (np.abs(converted) < float32.tiny)]
    lost = []
    if overflow.size:
        lost.append(f"{overflow.size} overflow float32 (the largest, {overflow.max():.3g}, is above {float32.max:.3g})")
    if underflow.size:
        lost.append(f"{underflow.size} underflow it (the smallest, {underflow.min():.3g}, is below {float32.tiny:.3g})")
    return "; ".join(lost)


_INACCURATE = (
    "korvane.inv: the result{where} failed the library's check: max|X·A·v − v| is more than max|v|/100 for its "
    "test vector v. This bounds a residual, not the error of X. Either a pivot was small (korvane exchanges no "
    "rows): reorder the rows so that large elements lie on the diagonal, or use numpy.linalg.inv, which pivots; "
    "or the matrix is too ill-conditioned for float32: invert in float64 (numpy.linalg.inv), or judge X by its "
    "error. The array is returned all the same."
)


def _out_of_range(where: str, range_lost: str) -> str:
    return (
        f"korvane.inv: matrix{where} holds values that float32, in which korvane computes, cannot hold: "
        f"{range_lost}; scale the matrix into float32's range (inv(c*a) is inv(a)/c)"
    )


def _check(result: int, x: np.ndarray, where: str = "", range_lost: str = "") -> np.ndarray:
    """Raises or warns what Python users expect for a result code other than OK.

    range_lost, what the conversion to float32 lost to its range, explains
    a breakdown or an inaccurate result better than their usual causes.
    """
    if result == OK:
        return x
    if result == EINACCURATE:
        message = _out_of_range(where, range_lost) if range_lost else _INACCURATE.format(where=where)
        # The warning points at the caller of inv.
        warnings.warn(message, InaccurateWarning, stacklevel=4)
        return x
    if result == EBREAKDOWN:
        singular = f"matrix{where} is singular or needs row exchanges"
        error = LinAlgError(_out_of_range(where, range_lost) if range_lost else singular)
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


def _invert_into(array: np.ndarray, matrices: np.ndarray, x: np.ndarray, gpu: bool) -> None:
    """Inverts the float32 stack matrices, converted from array, into x; raises or warns for a failure."""
    # The library works in place only on the very same buffer.
    if x is not matrices and np.shares_memory(matrices, x):
        matrices = matrices.copy()
    results = _invert_all(matrices, x, gpu)
    # A failure outweighs an inaccurate result anywhere in the stack.
    failed = np.flatnonzero((results != OK) & (results != EINACCURATE))
    if len(failed) == 0:
        failed = np.flatnonzero(results == EINACCURATE)
    if len(failed) == 0:
        return
    first = int(failed[0])
    index = np.unravel_index(first, matrices.shape[:-2])
    where = f" [{', '.join(str(int(i)) for i in index)}]" if matrices.ndim > 2 else ""
    _check(int(results[first]), x, where, _range_lost(array[index], matrices[index]))


def inv(
    a: npt.ArrayLike, *, gpu: bool = False, out: Optional[npt.NDArray[np.float32]] = None
) -> npt.NDArray[np.float32]:
    """The inverse of the square matrix a, or of each matrix of a stack, as float32.

    a is anything numpy.asarray accepts, of shape (n, n) or (..., n, n),
    with elements of a real number type: it is converted to C-contiguous
    float32, copied only when needed. float16, booleans and integers up to
    2**24 convert exactly; larger integers, float64 and longdouble round to
    the nearest float32, and values beyond float32's range become infinite
    or zero, which an error or warning then names. Complex, object and
    string arrays are refused. An ndarray subclass comes back as its class,
    as numpy.linalg.inv returns it (np.matrix in, np.matrix out).

    Each matrix is one call of the library; a stack is inverted in compiled
    code on a few threads, at most one per CPU the process may use, each
    matrix giving the bits it gives alone. Ctrl-C stops a stack on the main
    thread within about one matrix's time. Matrices refused for want of
    memory or of the device while others ran at once are tried again one
    at a time. With gpu=True the device path runs instead of the host path
    (KORVANE_DEVICE chooses its back-end: cuda, opencl, emulator or cpu);
    KORVANE_THREADS lets each call on the host path share its work out to
    threads.

    out, when given, is a C-contiguous, aligned, writeable float32 array of
    the same shape that receives the result; it may be `a` itself. An empty
    matrix, (0, 0), gives an empty result.

    Warns with InaccurateWarning, and returns the computed array, when the
    library's check rejects the result (max|X·A·v − v| above max|v|/100 for
    its test vector v: a small pivot, since no rows are exchanged, or a
    matrix too ill-conditioned for float32). Raises
    numpy.linalg.LinAlgError when the elimination meets infinities or NaNs
    (the matrix is singular or needs row exchanges; the computed array is
    the error's `inverse`) and for input that is not a square matrix or a
    stack of them, TypeError for elements that are not numbers,
    ValueError for complex matrices, MemoryError, and RuntimeError when the
    device path cannot run. In a stack, the first matrix that fails
    decides, and a warning names the first inaccurate one when none fails.
    """
    array = np.asarray(a)
    # What numpy.linalg.inv returns its result through: the input's class.
    wrap: Callable[[np.ndarray], Any] = getattr(a, "__array_wrap__", array.__array_wrap__)
    matrices = _square_float32(array)
    x = _output(out, matrices.shape)
    if x.size != 0:
        _invert_into(array, matrices, x, gpu)
    return x if out is not None else wrap(x)
