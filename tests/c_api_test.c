/* The header compiles as C and the library is callable from C. */
#include "korvane.h"

#include <stdio.h>

int main(void) {
    const float a[4] = {1, 2, 3, 4};
    const float expected[4] = {-2, 1, 1.5f, -0.5f};
    float x[4];
    int result = korvane(a, x, 2, 0);
    if (result != KORVANE_OK) {
        printf("result %d\n", result);
        return 1;
    }
    for (int i = 0; i < 4; ++i)
        if (x[i] != expected[i]) {
            printf("element %d: %g, expected %g\n", i, x[i], expected[i]);
            return 1;
        }
    printf("ok\n");
    return 0;
}
