// The anchor of the whole factorization: OpenBLAS dgetrf (partial
// pivoting) on the same test matrix order, timed without its set-up.
// Usage: dgetrf_bench N THREADS REPS; prints the core OpenBLAS chose, then
// one time in microseconds per repetition after an untimed warm-up call.
#include <lapacke.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" void openblas_set_num_threads(int);
extern "C" char *openblas_get_corename(void);

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dgetrf_bench N THREADS REPS\n");
        return 1;
    }
    const int n = atoi(argv[1]), threads = atoi(argv[2]), reps = atoi(argv[3]);
    openblas_set_num_threads(threads);
    printf("core %s\n", openblas_get_corename());
    std::vector<double> original(static_cast<size_t>(n) * n), work(original.size());
    std::vector<lapack_int> pivots(n);
    srand48(1);
    for (size_t i = 0; i < original.size(); ++i) original[i] = drand48();
    for (int i = 0; i < n; ++i) original[i + static_cast<size_t>(i) * n] += n;
    // An untimed first call: OpenBLAS starts its threads and sizes its
    // buffers then, which the program's figure does not include either.
    work = original;
    LAPACKE_dgetrf(LAPACK_COL_MAJOR, n, n, work.data(), n, pivots.data());
    for (int r = 0; r < reps; ++r) {
        work = original;
        timeval start, end;
        gettimeofday(&start, nullptr);
        const lapack_int info = LAPACKE_dgetrf(LAPACK_COL_MAJOR, n, n, work.data(), n, pivots.data());
        gettimeofday(&end, nullptr);
        if (info != 0) {
            fprintf(stderr, "dgetrf_bench: dgetrf reports %d\n", static_cast<int>(info));
            return 1;
        }
        printf("%.0f\n", (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_usec - start.tv_usec));
    }
    return 0;
}
