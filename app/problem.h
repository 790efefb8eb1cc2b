// The test problem, its printing and the check of the factors.
#ifndef PROBLEM_H
#define PROBLEM_H

#include <stdint.h>

void InitA(double *right_side);  // a and right_side for n: seeded, diagonal x 10, row sums
void PrintA(void);               // a as n rows of "%8.1f "
// Solves with the factors in `factors` against `right_side` and prints the
// verdict against the all-ones solution.
void CheckResult(int32_t order, const double *factors, const double *right_side);

#endif
