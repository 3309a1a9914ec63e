/* Inverts [[1, 2], [3, 4]] with an installed Korvane and prints the
 * inverse, or what went wrong. Build it with pkg-config:
 *
 *     cc invert.c $(pkg-config --cflags --libs korvane) -Wl,-rpath,/opt/korvane/lib
 *
 * (PKG_CONFIG_PATH=/opt/korvane/lib/pkgconfig for a prefix outside the
 * system's paths), or with CMake: examples/CMakeLists.txt. */
#include <korvane.h>

#include <stdio.h>

int main(void) {
    enum { n = 2 };
    /* Row-major: element (i, j) at i*n + j. */
    const float a[n * n] = {1.0f, 2.0f, 3.0f, 4.0f};
    float x[n * n];
    const int result = korvane(a, x, n, 0); /* 0: the host path */
    if (result != KORVANE_OK && result != KORVANE_EINACCURATE) {
        /* Nothing usable in x: a zero pivot, no memory, bad arguments. */
        fprintf(stderr, "invert: korvane failed with result %d\n", result);
        return 1;
    }
    for (int i = 0; i < n; ++i) printf("%g %g\n", x[i * n], x[i * n + 1]);
    if (result == KORVANE_EINACCURATE) {
        /* The values are written, but fewer than two digits are right. */
        fprintf(stderr, "invert: the inverse is inaccurate\n");
        return 1;
    }
    return 0;
}
