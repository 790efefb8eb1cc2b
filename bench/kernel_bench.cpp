// kernel-bench: the defined kernels of app/kernels.h, and memory patterns
// that take apart what a leading dimension of a multiple of 4 KiB costs,
// each case timed alone, as a program of the system: natively with the
// host's services (kernel-bench) and as an image for a simulator
// (kernel-bench-sim). A case is timed by clock_gettime around its timed
// calls (natively the host's clock, in a simulator the simulated
// processor's), so one program measures the host and a model of it, case
// by case.
//
//   kernel-bench [-l] [-c REGEX] [-s SCALE]
//
// -l lists the cases' names, one a line, and runs nothing; -c keeps the
// cases whose name matches the POSIX extended regular expression; -s
// scales every case's count of timed calls (default 1: a few milliseconds a
// case, 0.2 to 16, on the host this project is measured on; a simulator
// runs the image at 0.01 or so). Every case runs at least one timed call, after a warm-up
// of its own that is not timed.
//
// The cases:
//   KERNEL/bB/ldL/hot|stream   KERNEL one of bmod bmodd bdiv lu0 daxpy on
//       blocks of order B of an L x L column-major matrix (leading
//       dimension L). hot: the blocks of lu's first call of the kernel,
//       over and over. stream: the full blocks in the order lu's steps
//       visit them at P = 1 (the interior's A(I,J) with V = A(I,K) and
//       W = A(K,J) for bmod, the column's A(I,K) for bdiv, the row's A(K,J)
//       for bmodd, the diagonal's A(K,K) for lu0), around again when the
//       steps are done. A call of daxpy is one column of bmod's loop nest:
//       daxpy(X(:,j), V(:,k), B, -W(k,j)) in bmod's order.
//   lines/sS/kK/load|rmw|rmwline   K lines S bytes apart touched in turn,
//       round after round: a load of one double of each line, a
//       read-modify-write of one double, of every double of the line. A
//       call is one line.
//   alias/dD/store-load   a store, then a load D bytes further that does
//       not depend on it, over 32 lines in turn; a call is one pair.
//   pages/kK/load|rmw   K lines at the same offset of K pages taken in a
//       shuffled order from a pool of 4096: the virtual addresses agree in
//       their low 12 bits, the physical ones are the host's. A call is one line.
//   reference/chain   1000 dependent integer adds a call: the processor's
//       clock, which a sitting of measurements reads at its start and end.
//
// Output: "kernel-bench: N cases", then a line per case
// "NAME: T ns for C calls: E ns a call"; status 0, 2 with a usage line
// for a wrong command line, 1 with a message when a case's checksum is
// not a finite normal number (the values must stay bounded: the
// matrix holds 1 on its diagonal and about 2^-30 elsewhere, so products
// are about 2^-60, normal, and repeated calls move each value little).
#include <math.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "kernels.h"
#include "zavi.h"

namespace {

int64_t Now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Keeps the compiler from merging, reordering or vectorising the
// accesses of a pattern across this point; no instruction of its own.
inline void Fence() { asm volatile("" ::: "memory"); }

enum Kind { kKernel, kLines, kAlias, kPages, kChain };
enum KernelName { kBmod, kBmodd, kBdiv, kLu0, kDaxpy };
enum Access { kLoad, kRmw, kRmwLine };

constexpr const char *kKernelNames[] = {"bmod", "bmodd", "bdiv", "lu0", "daxpy"};
constexpr const char *kAccessNames[] = {"load", "rmw", "rmwline"};
constexpr int32_t kOrders[] = {16, 32, 64, 96};
constexpr int32_t kLeading[] = {512, 1000, 1024, 2048};
constexpr int32_t kStrides[] = {4096, 8192, 16384, 4160};
constexpr int32_t kLineCounts[] = {4, 8, 12, 16, 24, 32, 64, 128, 256, 1024};
constexpr int32_t kDistances[] = {4096, 4160};

struct Case {
    char name[40];
    Kind kind;
    int32_t kernel;  // KernelName
    int32_t B;
    int32_t L;
    bool stream;
    int32_t bytes;  // the stride of lines, the distance of alias
    int32_t K;      // lines or pages
    int32_t access;  // Access
};

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    Case c{};
    c.kind = kKernel;
    for (int32_t k = kBmod; k <= kDaxpy; ++k)
        for (int32_t B : kOrders)
            for (int32_t L : kLeading)
                for (int32_t stream = 0; stream < 2; ++stream) {
                    c.kernel = k;
                    c.B = B;
                    c.L = L;
                    c.stream = stream != 0;
                    snprintf(c.name, sizeof c.name, "%s/b%d/ld%d/%s", kKernelNames[k], B, L, stream ? "stream" : "hot");
                    cases.push_back(c);
                }
    c = Case{};
    c.kind = kLines;
    for (int32_t S : kStrides)
        for (int32_t K : kLineCounts)
            for (int32_t a = kLoad; a <= kRmwLine; ++a) {
                c.bytes = S;
                c.K = K;
                c.access = a;
                snprintf(c.name, sizeof c.name, "lines/s%d/k%d/%s", S, K, kAccessNames[a]);
                cases.push_back(c);
            }
    c = Case{};
    c.kind = kAlias;
    for (int32_t D : kDistances) {
        c.bytes = D;
        snprintf(c.name, sizeof c.name, "alias/d%d/store-load", D);
        cases.push_back(c);
    }
    c = Case{};
    c.kind = kPages;
    for (int32_t K : kLineCounts)
        for (int32_t a = kLoad; a <= kRmw; ++a) {
            c.K = K;
            c.access = a;
            snprintf(c.name, sizeof c.name, "pages/k%d/%s", K, kAccessNames[a]);
            cases.push_back(c);
        }
    c = Case{};
    c.kind = kChain;
    snprintf(c.name, sizeof c.name, "reference/chain");
    cases.push_back(c);
    return cases;
}

// What a case measured: its timed calls, their time, and a checksum of
// what they computed.
struct Timing {
    int64_t calls;
    int64_t ns;
    double checksum;
};

// At least one, the nearest whole number to scale * base otherwise.
int64_t Scaled(double base, double scale) {
    const double calls = floor(base * scale + 0.5);
    return calls < 1.0 ? 1 : static_cast<int64_t>(calls);
}

// The matrix: the largest order's L x L doubles, each element's value a
// function of its place, so that any block can be put back as it was; the
// diagonal of the order in use holds 1 (every diagonal block is close to
// the identity: the divisions are by 1, and the factors stay near the
// block's own values call after call).
constexpr int32_t kMaxOrder = 2048;
double *matrix = nullptr;
int64_t matrix_filled = 0;  // elements given their values so far
int32_t diagonal_order = 0;  // the order whose diagonal holds 1

double Value(int64_t place) {
    uint32_t h = static_cast<uint32_t>(place) * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    // 2^-30 times a number in [1, 2).
    return (1.0 + static_cast<double>(h >> 8) / 16777216.0) / 1073741824.0;
}

void UseOrder(int32_t L) {
    const int64_t needed = static_cast<int64_t>(L) * L;
    for (; matrix_filled < needed; ++matrix_filled) matrix[matrix_filled] = Value(matrix_filled);
    if (diagonal_order == L) return;
    for (int64_t i = 0; i < diagonal_order; ++i) matrix[i * (diagonal_order + 1)] = Value(i * (diagonal_order + 1));
    for (int64_t i = 0; i < L; ++i) matrix[i * (L + 1)] = 1.0;
    diagonal_order = L;
}

double *Block(int32_t L, int32_t B, int32_t I, int32_t J) {
    return matrix + static_cast<int64_t>(I) * B + static_cast<int64_t>(J) * B * L;
}

// Puts block (I, J) back to its first values (order L in use).
void ResetBlock(int32_t L, int32_t B, int32_t I, int32_t J) {
    for (int64_t j = static_cast<int64_t>(J) * B; j < static_cast<int64_t>(J + 1) * B; ++j)
        for (int64_t i = static_cast<int64_t>(I) * B; i < static_cast<int64_t>(I + 1) * B; ++i)
            matrix[i + j * L] = i == j ? 1.0 : Value(i + j * L);
}

// Where a kernel's calls go in lu's steps at P = 1, over the full blocks
// (nb of them a side): step K's column (bdiv, I > K), row (bmodd, J > K),
// interior (bmod, I > K outer, J > K inner), diagonal (lu0). After the
// last step, the first again.
struct Walk {
    int32_t kernel;
    int32_t nb;
    int32_t K, I, J;
};

Walk StartWalk(int32_t kernel, int32_t nb) {
    if (kernel == kLu0) return Walk{kernel, nb, 0, 0, 0};
    if (kernel == kBdiv) return Walk{kernel, nb, 0, 1, 0};
    if (kernel == kBmodd) return Walk{kernel, nb, 0, 0, 1};
    return Walk{kernel, nb, 0, 1, 1};
}

void NextStep(Walk &w) {
    w.K = w.K + 2 < w.nb ? w.K + 1 : 0;
    const Walk first = StartWalk(w.kernel, w.nb);
    w.I = w.kernel == kBmodd ? w.K : w.K + first.I;
    w.J = w.kernel == kBdiv ? w.K : w.K + first.J;
}

void Advance(Walk &w) {
    switch (w.kernel) {
        case kLu0: w.K = w.K + 1 < w.nb ? w.K + 1 : 0; w.I = w.J = w.K; break;
        case kBdiv: if (++w.I == w.nb) NextStep(w); break;
        case kBmodd: if (++w.J == w.nb) NextStep(w); break;
        default:
            if (++w.J < w.nb) break;
            w.J = w.K + 1;
            if (++w.I == w.nb) NextStep(w);
            break;
    }
}

// The blocks of the walk's position, in the kernel's words.
struct Operands {
    double *V, *W, *X, *D;
};

Operands At(const Walk &w, int32_t L, int32_t B) {
    return Operands{Block(L, B, w.I, w.K), Block(L, B, w.K, w.J), Block(L, B, w.I, w.J), Block(L, B, w.K, w.K)};
}

// One call of the kernel at the walk's position; a daxpy call is column
// `column` of bmod's loop nest there (k = column / B, j = column % B).
void Call(const Walk &w, int32_t L, int32_t B, int32_t column) {
    const Operands o = At(w, L, B);
    switch (w.kernel) {
        case kBmod: bmod(o.V, o.W, o.X, B, B, B, L); break;
        case kBmodd: bmodd(o.D, o.X, B, B, L, L); break;
        case kBdiv: bdiv(o.X, o.D, L, L, B, B); break;
        case kLu0: lu0(o.D, B, L); break;
        default: {
            const int32_t k = column / B, j = column % B;
            daxpy(o.X + static_cast<int64_t>(j) * L, o.V + static_cast<int64_t>(k) * L, B, -o.W[k + static_cast<int64_t>(j) * L]);
            break;
        }
    }
}

// The element-updates of one call, which sizes a case's calls.
double Updates(int32_t kernel, int32_t B) {
    const double b = B;
    switch (kernel) {
        case kBmod: return b * b * b;
        case kLu0: return b * b * b / 3.0;
        case kDaxpy: return b;
        default: return b * b * (b - 1.0) / 2.0;  // bdiv, bmodd
    }
}

constexpr double kCaseUpdates = 2e7;

Timing RunKernel(const Case &c, double scale) {
    UseOrder(c.L);
    const int32_t B = c.B, L = c.L;
    Walk w = StartWalk(c.kernel, L / B);
    // The blocks of the first call as they were (hot works on them alone).
    ResetBlock(L, B, w.I, w.K);
    ResetBlock(L, B, w.K, w.J);
    ResetBlock(L, B, w.I, w.J);
    ResetBlock(L, B, w.K, w.K);
    const int32_t columns = c.kernel == kDaxpy ? B * B : 1;  // the calls of one block
    int32_t column = 0;
    auto step = [&]() {
        Call(w, L, B, column);
        if (++column == columns) {
            column = 0;
            if (c.stream) Advance(w);
        }
    };
    for (int32_t k = 0; k < columns; ++k) step();
    const int64_t calls = Scaled(kCaseUpdates / Updates(c.kernel, B), scale);
    const int64_t start = Now();
    for (int64_t k = 0; k < calls; ++k) step();
    const int64_t ns = Now() - start;
    // The block the last call wrote.
    const double *out = c.kernel == kLu0 ? At(w, L, B).D : At(w, L, B).X;
    double sum = 0.0;
    for (int32_t j = 0; j < B; ++j)
        for (int32_t i = 0; i < B; ++i) sum += out[i + static_cast<int64_t>(j) * L];
    return Timing{calls, ns, sum};
}

// The lines' and pages' pool: 4096 pages, each double 1 to start with
// (a read-modify-write adds 1, so the values stay whole numbers).
constexpr int32_t kPageBytes = 4096;
constexpr int32_t kPoolPages = 4096;
constexpr int32_t kPoolDoubles = kPoolPages * (kPageBytes / 8);
double *pool = nullptr;

// A case's calls at scale 1: loads are the cheapest accesses.
constexpr double kLoadAccesses = 4e6;
constexpr double kWriteAccesses = 1e6;

// Rounds over `count` lines, a whole number of them.
int64_t Rounds(double accesses, double scale, int32_t count) { return Scaled(accesses / count, scale); }

// Where the lines of a case lie: `apart` doubles from one to the next, or
// as a table lists them.
struct Strided {
    double *base;
    int64_t apart;
    double *operator()(int32_t k) const { return base + k * apart; }
};
struct Listed {
    double *const *line;
    double *operator()(int32_t k) const { return line[k]; }
};

// `rounds` rounds over `count` lines (a multiple of 4); the loads' sum,
// or after the writes the sum of each line's first double.
template <int32_t kAccess, class Where>
double Touch(Where where, int32_t count, int64_t rounds) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int64_t r = 0; r < rounds; ++r)
        for (int32_t k = 0; k < count; k += 4) {
            if constexpr (kAccess == kLoad) {
                s0 += where(k)[0];
                Fence();
                s1 += where(k + 1)[0];
                Fence();
                s2 += where(k + 2)[0];
                Fence();
                s3 += where(k + 3)[0];
                Fence();
            } else {
                for (int32_t t = 0; t < 4; ++t) {
                    double *p = where(k + t);
                    if constexpr (kAccess == kRmw) {
                        p[0] += 1.0;
                    } else {
                        for (int32_t d = 0; d < 8; ++d) p[d] += 1.0;
                    }
                    Fence();
                }
            }
        }
    if constexpr (kAccess == kLoad) {
        return s0 + s1 + s2 + s3;
    } else {
        double sum = 0.0;
        for (int32_t k = 0; k < count; ++k) sum += where(k)[0];
        return sum;
    }
}

// One line at the start of each of `count` pages of the pool, the pages
// in a shuffled order (Fisher-Yates with a fixed generator: the same
// pages in every run).
std::vector<double *> ShuffledPages(int32_t count) {
    std::vector<int32_t> page(kPoolPages);
    for (int32_t p = 0; p < kPoolPages; ++p) page[static_cast<size_t>(p)] = p;
    uint32_t state = 12345u;
    for (int32_t p = kPoolPages - 1; p > 0; --p) {
        state = state * 1664525u + 1013904223u;
        const int32_t q = static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(p + 1));
        const int32_t t = page[static_cast<size_t>(p)];
        page[static_cast<size_t>(p)] = page[static_cast<size_t>(q)];
        page[static_cast<size_t>(q)] = t;
    }
    std::vector<double *> line(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k)
        line[static_cast<size_t>(k)] = pool + static_cast<int64_t>(page[static_cast<size_t>(k)]) * (kPageBytes / 8);
    return line;
}

// A round of warm-up, then the timed rounds.
template <int32_t kAccess, class Where>
Timing TimeTouch(Where where, int32_t count, int64_t rounds) {
    Touch<kAccess>(where, count, 1);
    const int64_t start = Now();
    const double sum = Touch<kAccess>(where, count, rounds);
    return Timing{rounds * count, Now() - start, sum};
}

template <class Where>
Timing TimeAccess(int32_t access, Where where, int32_t count, double scale) {
    const int64_t rounds = Rounds(access == kLoad ? kLoadAccesses : kWriteAccesses, scale, count);
    if (access == kLoad) return TimeTouch<kLoad>(where, count, rounds);
    if (access == kRmw) return TimeTouch<kRmw>(where, count, rounds);
    return TimeTouch<kRmwLine>(where, count, rounds);
}

Timing RunLines(const Case &c, double scale) {
    if (c.kind == kLines) return TimeAccess(c.access, Strided{pool, c.bytes / 8}, c.K, scale);
    const std::vector<double *> line = ShuffledPages(c.K);
    return TimeAccess(c.access, Listed{line.data()}, c.K, scale);
}

// A store to one of 32 lines in turn, then a load `distance` bytes after
// it; the stored value is a constant, the loads summed.
double StoreLoad(int32_t distance, int64_t rounds) {
    const int64_t apart = distance / 8;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int64_t r = 0; r < rounds; ++r)
        for (int32_t k = 0; k < 32 * 8; k += 32) {
            double *p = pool + k;
            p[0] = 2.0;
            s0 += p[apart];
            Fence();
            p[8] = 2.0;
            s1 += p[8 + apart];
            Fence();
            p[16] = 2.0;
            s2 += p[16 + apart];
            Fence();
            p[24] = 2.0;
            s3 += p[24 + apart];
            Fence();
        }
    return s0 + s1 + s2 + s3;
}

constexpr double kAliasPairs = 8e6;

Timing RunAlias(const Case &c, double scale) {
    const int64_t rounds = Rounds(kAliasPairs, scale, 32);
    StoreLoad(c.bytes, 1);
    const int64_t start = Now();
    const double sum = StoreLoad(c.bytes, rounds);
    return Timing{rounds * 32, Now() - start, sum};
}

constexpr int32_t kChainAdds = 1000;
constexpr double kChainCalls = 10000;

// The adds of `calls` calls, each on the one before's result.
uint32_t Chain(int64_t calls) {
    uint32_t x = 1;
    for (int64_t k = 0; k < calls; ++k)
        for (int32_t t = 0; t < kChainAdds; ++t) {
            x += 0x9e3779b9u;
            asm volatile("" : "+r"(x));
        }
    return x;
}

Timing RunChain(double scale) {
    const int64_t calls = Scaled(kChainCalls, scale);
    Chain(1);
    const int64_t start = Now();
    const uint32_t x = Chain(calls);
    // Always normal: one more than a whole number.
    return Timing{calls, Now() - start, 1.0 + static_cast<double>(x)};
}

Timing Run(const Case &c, double scale) {
    switch (c.kind) {
        case kKernel: return RunKernel(c, scale);
        case kLines:
        case kPages: return RunLines(c, scale);
        case kAlias: return RunAlias(c, scale);
        default: return RunChain(scale);
    }
}

double *Allocate(int64_t doubles, size_t alignment) {
    void *p = nullptr;
    if (posix_memalign(&p, alignment, static_cast<size_t>(doubles) * sizeof(double)) != 0) return nullptr;
    return static_cast<double *>(p);
}

int Usage() {
    fprintf(stderr, "usage: kernel-bench [-l] [-c REGEX] [-s SCALE] (SCALE a number above 0, at most 1000)\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    zavi_init();
    bool list = false;
    const char *pattern = nullptr;
    double scale = 1.0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-l")) {
            list = true;
        } else if (!strcmp(argv[i], "-c") && i + 1 < argc) {
            pattern = argv[++i];
        } else if (!strcmp(argv[i], "-s") && i + 1 < argc) {
            char *end = nullptr;
            scale = strtod(argv[++i], &end);
            if (end == argv[i] || *end != 0 || !(scale > 0.0) || scale > 1000.0) return Usage();
        } else {
            return Usage();
        }
    }
    regex_t re;
    if (pattern != nullptr && regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        fprintf(stderr, "kernel-bench: -c %s is not a POSIX extended regular expression\n", pattern);
        return Usage();
    }
    std::vector<Case> cases;
    for (const Case &c : AllCases())
        if (pattern == nullptr || regexec(&re, c.name, 0, nullptr, 0) == 0) cases.push_back(c);
    if (pattern != nullptr) regfree(&re);
    if (list) {
        for (const Case &c : cases) printf("%s\n", c.name);
        return 0;
    }

    matrix = Allocate(static_cast<int64_t>(kMaxOrder) * kMaxOrder, 64);
    pool = Allocate(kPoolDoubles, kPageBytes);
    if (matrix == nullptr || pool == nullptr) {
        fprintf(stderr, "kernel-bench: no memory for the matrix and the pool\n");
        return 1;
    }
    for (int32_t k = 0; k < kPoolDoubles; ++k) pool[k] = 1.0;

    printf("kernel-bench: %d cases\n", static_cast<int32_t>(cases.size()));
    fflush(stdout);
    for (const Case &c : cases) {
        const Timing t = Run(c, scale);
        if (!isnormal(t.checksum)) {
            fprintf(stderr, "kernel-bench: %s: the checksum %g is not a finite normal number\n", c.name, t.checksum);
            return 1;
        }
        printf("%s: %lld ns for %lld calls: %.3f ns a call\n", c.name, static_cast<long long>(t.ns),
               static_cast<long long>(t.calls), static_cast<double>(t.ns) / static_cast<double>(t.calls));
        fflush(stdout);
    }
    return 0;
}
