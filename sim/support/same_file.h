// zavi-sim: whether two paths name one file, for the outputs checked against
// each other and against the inputs before a run: by device and inode where
// both are there (a hard link, a link, another spelling of the path are the
// same file), by the real path of their folder and their name where one is
// not there yet (two outputs to be created under one name).
#ifndef SIM_SAME_FILE_H
#define SIM_SAME_FILE_H

#include <string>

bool SameFile(const std::string &a, const std::string &b);

#endif
