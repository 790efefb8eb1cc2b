"""The schedule's process grid and block owners as the program computes
them (SetGrid and BlockOwner in app/schedule.cpp; a test compares them with
the program's own for every P from 1 to 64)."""

import math


def grid(p):
    """(num_rows, num_cols): the largest divisor of P that is at most its
    integer square root, and its cofactor (SetGrid)."""
    rows = math.isqrt(p)  # what (int)sqrt((double)P) gives for every int32 P
    while p % rows:
        rows -= 1
    return rows, p // rows


def block_owner(i, j, p):
    """The process that owns block (I, J) for P processes (BlockOwner):
    block rows cyclic over the columns of the grid, block columns over
    its rows."""
    rows, cols = grid(p)
    return i % cols + (j % rows) * cols
