// zavi-sim: two paths compared as files (see same_file.h).
#include "support/same_file.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

// The path with its folder's real path (links and dots resolved), or as given where the folder is not there.
std::string Resolved(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real)) return path;
    return std::string(real) + "/" + name;
}

}  // namespace

bool SameFile(const std::string &a, const std::string &b) {
    if (a.empty() || b.empty()) return false;
    struct stat x, y;
    const bool has_a = stat(a.c_str(), &x) == 0, has_b = stat(b.c_str(), &y) == 0;
    if (has_a && has_b) return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
    return !has_a && !has_b && Resolved(a) == Resolved(b);
}
