/* Korvane.dll as a Windows application uses it: loaded with LoadLibrary,
   its one export found with GetProcAddress and called with the C calling
   convention. Prints one line per case and exits with the number of
   failures. */
#include <windows.h>

#include <fenv.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xmmintrin.h>

typedef int(__cdecl* Korvane)(const float*, float*, int, int);

static Korvane korvane;
static int failures;

static void expect(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

static int same(const float* x, const float* expected, int count) {
    for (int i = 0; i < count; ++i) {
        if (isnan(expected[i]) ? !isnan(x[i]) : memcmp(&x[i], &expected[i], sizeof(float)) != 0) return 0;
    }
    return 1;
}

/* Random entries in [-1, 1) plus n on the diagonal. */
static void dominant(float* a, int n) {
    unsigned state = 12345u;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            state = state * 1103515245u + 12345u;
            a[i * n + j] = (float)((state >> 8) % 2000000) / 1e6f - 1.0f + (i == j ? (float)n : 0.0f);
        }
}

/* max |A X - I|, in double. */
static double residual(const float* a, const float* x, int n) {
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = i == j ? -1.0 : 0.0;
            for (int k = 0; k < n; ++k) sum += (double)a[i * n + k] * x[k * n + j];
            if (!(fabs(sum) <= worst)) worst = fabs(sum);
        }
    return worst;
}

static void inverse(int n, int useGpu, const char* what) {
    float* a = malloc(sizeof(float) * n * n);
    float* x = malloc(sizeof(float) * n * n);
    dominant(a, n);
    const int result = korvane(a, x, n, useGpu);
    const double r = residual(a, x, n);
    if (result != 0 || !(r < 1e-5)) printf("  result %d, max|A X - I| %g\n", result, r);
    expect(result == 0 && r < 1e-5, what);
    free(a);
    free(x);
}

/* A call made under flush-to-zero, denormals-are-zero and upward rounding
   gives the bits of a default call, and hands those settings back. */
static void callersSettings(const float* a, int n, int useGpu, const char* what) {
    float* expected = malloc(sizeof(float) * n * n);
    float* x = malloc(sizeof(float) * n * n);
    const int expectedResult = korvane(a, expected, n, useGpu);
    const unsigned standard = _mm_getcsr();
    fesetround(FE_UPWARD);
    _mm_setcsr(_mm_getcsr() | 0x8040);
    const unsigned callers = _mm_getcsr();
    const int result = korvane(a, x, n, useGpu);
    const unsigned after = _mm_getcsr();
    const int rounding = fegetround();
    fesetround(FE_TONEAREST);
    _mm_setcsr(standard);
    if (after != callers || rounding != FE_UPWARD) printf("  MXCSR %04x, was %04x; rounding %d\n", after, callers, rounding);
    expect(result == expectedResult && same(x, expected, n * n) && after == callers && rounding == FE_UPWARD, what);
    free(expected);
    free(x);
}

/* The plain Gauss-Jordan elimination of [A | I] that the host path must
   reproduce bit for bit: double arithmetic, every stored value a float. */
static void eliminate(float* B, int w, int pivot, int row) {
    const float p = B[pivot * w + pivot];
    const double f = p == 0.0f ? 0.0 : (float)((double)B[row * w + pivot] / p);
    for (int j = 0; j < w; ++j) B[row * w + j] = (float)((double)B[row * w + j] - f * B[pivot * w + j]);
}

static void plainInverse(const float* a, float* x, int n) {
    const int w = 2 * n;
    float* B = calloc((size_t)n * w, sizeof(float));
    for (int i = 0; i < n; ++i) {
        memcpy(B + i * w, a + i * n, sizeof(float) * n);
        B[i * w + n + i] = 1.0f;
    }
    for (int i = 0; i < n; ++i)
        for (int r = i + 1; r < n; ++r) eliminate(B, w, i, r);
    for (int i = n - 1; i > 0; --i)
        for (int r = 0; r < i; ++r) eliminate(B, w, i, r);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) x[i * n + j] = (float)((double)B[i * w + n + j] / B[i * w + i]);
    free(B);
}

/* An order of several panels, on one thread and on three: the widest
   kernels this processor runs, in a 32-bit process. */
static void sameAsPlain(int n) {
    float* a = malloc(sizeof(float) * n * n);
    float* x = malloc(sizeof(float) * n * n);
    float* expected = malloc(sizeof(float) * n * n);
    dominant(a, n);
    plainInverse(a, expected, n);
    for (int threads = 1; threads <= 3; threads += 2) {
        char setting[32], what[96];
        snprintf(setting, sizeof setting, "KORVANE_THREADS=%d", threads);
        _putenv(setting);
        snprintf(what, sizeof what, "%d x %d on the host, %d thread(s): the plain bits", n, n, threads);
        expect(korvane(a, x, n, 0) == 0 && same(x, expected, n * n), what);
    }
    _putenv("KORVANE_THREADS=");
    free(a);
    free(x);
    free(expected);
}

/* A crash ends the test with a message instead of a debugger waiting for
   someone. */
static LONG WINAPI crashed(EXCEPTION_POINTERS* e) {
    printf("FAILED: exception %08lx at %p\n", (unsigned long)e->ExceptionRecord->ExceptionCode,
           e->ExceptionRecord->ExceptionAddress);
    fflush(stdout);
    ExitProcess(100);
}

int main(void) {
    SetUnhandledExceptionFilter(crashed);
    HMODULE library = LoadLibraryA("Korvane.dll");
    expect(library != NULL, "LoadLibrary(\"Korvane.dll\")");
    if (!library) return 1;
    korvane = (Korvane)(void (*)(void))GetProcAddress(library, "korvane");
    expect(korvane != NULL, "GetProcAddress(\"korvane\")");
    if (!korvane) return 1;

    const float a[4] = {1, 2, 3, 4}, inverseOfA[4] = {-2, 1, 1.5f, -0.5f};
    const float swap[4] = {0, 1, 1, 0}, inverseOfSwap[4] = {INFINITY, NAN, NAN, INFINITY};
    float x[4];
    expect(korvane(a, x, 2, 0) == 0 && same(x, inverseOfA, 4), "[[1, 2], [3, 4]] on the host, bit for bit");
    expect(korvane(swap, x, 2, 0) == -4 && same(x, inverseOfSwap, 4),
           "[[0, 1], [1, 0]] on the host: -4 and the computed infinities and NaNs");
    inverse(48, 0, "diagonally dominant 48 x 48 on the host: A X close to I");
    sameAsPlain(200);
    inverse(48, 1, "diagonally dominant 48 x 48 on the device path: A X close to I");
    inverse(17, 1, "n = 17 on the device path, padded: A X close to I");

    /* Its inverse starts with 1 / 3e38, a subnormal. */
    const float huge[4] = {3e38f, 0, 2e38f, 1};
    float dominant48[48 * 48];
    dominant(dominant48, 48);
    callersSettings(huge, 2, 0, "host path under the caller's flush-to-zero and rounding: the bits of a default call");
    callersSettings(huge, 2, 1, "device path under the caller's flush-to-zero and rounding: the bits of a default call");
    callersSettings(dominant48, 48, 0, "48 x 48 on the host under the caller's settings: the bits of a default call");
    callersSettings(dominant48, 48, 1, "48 x 48 on the device path under the caller's settings: the bits of a default call");

    float untouched[1] = {42.0f};
    expect(korvane(a, untouched, 0, 0) == 0 && untouched[0] == 42.0f, "n = 0: result 0, nothing written");
    expect(korvane(NULL, x, 2, 0) == -2 && korvane(a, NULL, 2, 1) == -2, "null pointers: -2");

    /* The 32-bit limits: 8 n^2 bytes of [A | I] on the host, 4 N^2 on the
       device with N the order padded to a multiple of 16. Orders beyond
       them are refused before anything is read. (At the orders just below,
       the matrix itself cannot exist in a 32-bit process, and the library
       reads all of input: a call there would break the contract.) */
    expect(korvane(a, x, 23171, 0) == -2, "host, n = 23171: 8 n^2 does not fit in 32 bits: -2");
    expect(korvane(a, x, 32753, 1) == -2, "device, n = 32753: N = 32768, 4 N^2 does not fit in 32 bits: -2");

    /* The OpenCL back-end finds OpenCL.dll at run time: the DLL loads
       without it, and where no device can run the kernels the call says so. */
    _putenv("KORVANE_DEVICE=opencl");
    dominant(x, 2);
    const int opencl = korvane(a, x, 2, 1);
    expect(opencl == -3 || (opencl == 0 && same(x, inverseOfA, 4)),
           "[[1, 2], [3, 4]] on OpenCL: the inverse, or -3 without a usable device");
    _putenv("KORVANE_DEVICE=emulator");

    FreeLibrary(library);
    printf("%d failed\n", failures);
    return failures;
}
