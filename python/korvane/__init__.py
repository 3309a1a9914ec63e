"""Inverts dense square matrices of floats, on the host or on a CUDA device.

``inv(a)`` returns the inverse of a square matrix as a new float32 array.
A result that the library's accuracy check rejects comes back all the same,
with an ``InaccurateWarning``. The library is loaded with ctypes from inside this package, or from the
file that the environment variable KORVANE_LIBRARY names.
"""

import ctypes
import os
import sys
import warnings

import numpy as np
from numpy.linalg import LinAlgError

__all__ = ["inv", "LinAlgError", "InaccurateWarning", "OK", "ENOMEM", "EINVAL", "EDEVICE", "EBREAKDOWN", "EINACCURATE"]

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


def _load():
    path = os.environ.get("KORVANE_LIBRARY") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAMES.get(sys.platform, "libkorvane.so")
    )
    library = ctypes.CDLL(path)
    function = library.korvane
    function.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    function.restype = ctypes.c_int
    return function


_korvane = _load()


def _square_float32(a):
    """a as a C-contiguous float32 square matrix, copied only when needed."""
    array = np.asarray(a)
    if np.iscomplexobj(array):
        raise ValueError("korvane.inv: complex matrices are not supported")
    if array.ndim != 2:
        raise ValueError(f"korvane.inv: expected a 2-D matrix, got {array.ndim} dimensions")
    rows, columns = array.shape
    if rows != columns:
        raise ValueError(f"korvane.inv: the matrix is not square: {rows} x {columns}")
    if rows == 0:
        raise ValueError("korvane.inv: the matrix is empty")
    if rows > _INT_MAX:
        raise ValueError(f"korvane.inv: the order {rows} is too large")
    try:
        return np.ascontiguousarray(array, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise ValueError(f"korvane.inv: the matrix does not convert to float32: {error}") from None


def _output(out, n):
    if out is None:
        return np.empty((n, n), dtype=np.float32)
    if not isinstance(out, np.ndarray) or out.dtype != np.float32 or out.shape != (n, n):
        raise ValueError(f"korvane.inv: out must be a float32 array of shape ({n}, {n})")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("korvane.inv: out must be C-contiguous and writeable")
    return out


def _check(result, x):
    """Raises or warns what Python users expect for a result code other than OK."""
    if result == OK:
        return x
    if result == EINACCURATE:
        # The warning points at the caller of inv.
        warnings.warn(
            "korvane.inv: the result has fewer than two correct digits: the matrix is ill-conditioned "
            "or needs row exchanges, which korvane does not make",
            InaccurateWarning,
            stacklevel=3,
        )
        return x
    if result == EBREAKDOWN:
        error = LinAlgError("matrix is singular or needs row exchanges")
        error.inverse = x
        raise error
    if result == ENOMEM:
        raise MemoryError("korvane.inv: not enough memory for the working matrix")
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


def inv(a, *, gpu=False, out=None):
    """The inverse of the square matrix a, as float32.

    a is anything numpy.asarray accepts; it is converted to a C-contiguous
    float32 matrix. With gpu=True the device path runs instead of the host
    path. out, when given, is a C-contiguous float32 array of the same
    shape that receives the result; it may be a itself.

    Warns with InaccurateWarning, and returns the computed array, when the
    result has fewer than two correct digits (checked in one direction: the
    matrix is ill-conditioned or needs row exchanges). Raises
    numpy.linalg.LinAlgError when the elimination meets infinities or NaNs
    (the matrix is singular or needs row exchanges; the computed array is
    the error's `inverse`), MemoryError, ValueError for arguments that are
    not a square real matrix, and RuntimeError when the device path cannot
    run.
    """
    matrix = _square_float32(a)
    n = matrix.shape[0]
    x = _output(out, n)
    # The library works in place only on the very same buffer.
    if x is not matrix and np.shares_memory(matrix, x):
        matrix = matrix.copy()
    result = _korvane(matrix.ctypes.data, x.ctypes.data, n, 1 if gpu else 0)
    return _check(result, x)
