// The run sequence that main follows, and with it every other driver of a
// whole factorization (lu-dump, the tests' in-process runs).
#ifndef RUN_H
#define RUN_H

// Start-up, main alone: the process grid, the shared state for n and P,
// the record's lock, barrier, counter and time stamps.
void SetUpRun(void);
// Launch: P - 1 further processes, each in SlaveStart. Each waits at its
// first barrier until main arrives there, so main may fill the matrix now.
void LaunchProcesses(void);
// Run and join: main's own share of the factorization (SlaveStart), then
// the wait for the P - 1 others. Afterwards everything they stored into
// the record and the matrix is visible.
void FactorAndJoin(void);

#endif
