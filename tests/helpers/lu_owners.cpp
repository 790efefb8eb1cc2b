// Test support: the block schedule's process grid and block ownership as
// the program computes them (SetGrid, BlockOwner), for lu's own options
// -n, -p and -b, as text: "grid ROWS COLS", then one line per block row I
// with the owner of every block (I, J). tools/zavi_tools/schedule.py
// predicts the same in Python, and a test holds the two together.
#include <stdio.h>
#include <stdlib.h>

#include "params.h"
#include "schedule.h"

int main(int argc, char **argv) {
    switch (ParseOptions(argc, argv)) {
        case kOptionsHelp: exit(0);
        case kOptionsRefused: exit(2);
        case kOptionsRun: break;
    }
    SetGrid();
    const int32_t blocks = (n + block_size - 1) / block_size;
    printf("grid %d %d\n", static_cast<int>(num_rows), static_cast<int>(num_cols));
    for (int32_t i = 0; i < blocks; ++i) {
        for (int32_t j = 0; j < blocks; ++j) printf(j ? " %d" : "%d", static_cast<int>(BlockOwner(i, j)));
        printf("\n");
    }
    return 0;
}
