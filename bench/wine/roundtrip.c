/* The cost of one request to wineserver: creating and closing an event are
 * one request each and do nothing else. Prints microseconds per request.
 *   roundtrip.exe [pairs]                                                  */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 20000;
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    for (long i = 0; i < n; ++i) {
        HANDLE h = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (!h) return 1;
        CloseHandle(h);
    }
    QueryPerformanceCounter(&t1);
    double us = (double)(t1.QuadPart - t0.QuadPart) * 1e6 / (double)f.QuadPart;
    printf("%.1f\n", us / (2.0 * (double)n));
    return 0;
}
