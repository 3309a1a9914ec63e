/*
 * korvane.h -- invert a dense square matrix of single-precision floats.
 *
 * One function does the whole job:
 *
 *     int korvane(const float* input, float* output, int n, int useGpu);
 *
 * Both matrices are n x n, row-major: element (i, j) is at index i*n + j.
 * The caller owns both buffers; the library keeps no pointer to them after
 * the call returns and keeps no state between calls.
 *
 * useGpu == 0 inverts on the host by Gauss-Jordan elimination of [A | I]
 * without pivoting. Any other value inverts on a CUDA device with a blocked
 * Gauss-Jordan elimination on 16 x 16 tiles. Neither path exchanges rows, so
 * a matrix whose leading principal minors are not all nonzero cannot be
 * inverted by either; the call then reports KORVANE_EBREAKDOWN, or
 * KORVANE_EINACCURATE where the values come out finite. A small pivot can
 * spoil the result as surely as a zero one: every result is checked, and
 * one that is far from the inverse is KORVANE_EINACCURATE.
 *
 * input and output may be the same buffer, or overlap: all of input is read
 * before the first element of output is written. Neither needs alignment:
 * a float array may start at any byte.
 *
 * n <= 0 is an empty matrix: nothing is read or written and the result is
 * KORVANE_OK.
 *
 * Calls on distinct buffers may run at the same time from several threads,
 * and the process may end while they run. A child of fork() may call the
 * host path and the emulated device path at once, whatever its parent was
 * doing; on the OpenCL back-end, a child of a process that has made an
 * OpenCL call gets KORVANE_EDEVICE, since the OpenCL runtime's threads are
 * not copied into it.
 */
#ifndef KORVANE_H
#define KORVANE_H

#if defined(_WIN32)
#  define KORVANE_CALL __cdecl
#  if defined(KORVANE_BUILD)
#    define KORVANE_API __declspec(dllexport)
#  else
#    define KORVANE_API __declspec(dllimport)
#  endif
#else
#  define KORVANE_CALL
#  if defined(KORVANE_BUILD)
#    define KORVANE_API __attribute__((visibility("default")))
#  else
#    define KORVANE_API
#  endif
#endif

/* Result codes. Every code other than KORVANE_OK, KORVANE_EBREAKDOWN and
 * KORVANE_EINACCURATE leaves output untouched. */

/* Success: output holds the inverse, and every value in it is finite. */
#define KORVANE_OK          0

/* A call on the host path could not allocate its memory: the working
 * matrix (8*n*n bytes), the 16*n bytes of the accuracy check, or anything
 * else it needs. A call that needs 16 MiB or more is refused before it
 * allocates where the memory cannot be there: more than the machine's
 * memory and swap, or than the process's memory cgroup leaves (a
 * container's limit, which the kernel enforces by killing the process). */
#define KORVANE_ENOMEM    (-1)

/* input or output is null while n > 0, or n is too large: on the host
 * path the working size in bytes does not fit in size_t (on 32-bit
 * platforms: 8*n*n >= 2^32); on the device path, with N the order rounded
 * up to a multiple of 16, N*N exceeds the kernels' 32-bit indices
 * (n > 46336) or 4*N*N does not fit in size_t. */
#define KORVANE_EINVAL    (-2)

/* The device path could not run: this build has no device back-end, no
 * device is present, a device allocation, copy or launch failed, or the
 * host memory the call needs was not there (refused beforehand as on the
 * host path where the memory cgroup cannot hold it). */
#define KORVANE_EDEVICE   (-3)

/* The elimination met a zero pivot or non-finite values, so output holds
 * infinities or NaNs. output is written all the same, with the values the
 * elimination computed. */
#define KORVANE_EBREAKDOWN (-4)

/* Every value is finite, but the result fails the accuracy check. The
 * check: with v a fixed vector of entries between 0.5 and 1.5 in magnitude
 * and mixed signs, u = A*v is taken in double before the inversion and
 * r = X*u - v after it; max|r| > max|v| / 100 gives this code, and so does
 * an input holding infinities whose values come out finite (no inverse to
 * be near). r is (X*A - I)*v: a residual, which grows with the condition
 * number of A even for the best float inverse, so it bounds no number of
 * correct digits. Its two causes: a small pivot, since no rows are
 * exchanged (reordering the rows so that large elements lie on the
 * diagonal, or a solver that pivots, helps); or a matrix too
 * ill-conditioned for float (inverting in double helps, or judging X by
 * its error, which may still be small). The verdict depends on the input
 * alone, the same on every machine. output is written all the same, with
 * the values the elimination computed. */
#define KORVANE_EINACCURATE (-5)

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the inverse of the n x n matrix at input into output. Returns one
 * of the result codes above. */
KORVANE_API int KORVANE_CALL korvane(const float* input, float* output, int n, int useGpu);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_H */
