/* A program that uses an installed Korvane: prints the inverse of
   [[1, 2], [3, 4]] and the result code. */
#include <korvane.h>

#include <stdio.h>

int main(void) {
    const float a[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    float x[4] = {0};
    const int result = korvane(a, x, 2, 0);
    printf("%g %g %g %g result %d\n", x[0], x[1], x[2], x[3], result);
    return result == KORVANE_OK ? 0 : 1;
}
