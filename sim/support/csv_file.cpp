// zavi-sim: the CSV file's writer (see csv_file.h).
#include "support/csv_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/demangle.h"
#include "support/error.h"

// The temporary files not yet renamed or removed, for a signal that ends the run (an interrupt, a hangup, a
// termination, a closed pipe): its handler removes them and ends the process by the signal, as it would have
// ended. A fixed table of names, since a handler may not allocate.
struct CsvPending {
    volatile sig_atomic_t used;
    int folder;
    char name[256];
};

namespace {

using Pending = CsvPending;
Pending pending[4];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void RemovePending(int signal) {
    for (Pending &p : pending)
        if (p.used) unlinkat(p.folder, p.name, 0);
    raise(signal);  // the default action again (SA_RESETHAND): the end it would have been
}

Pending *Register(int folder, const std::string &name) {
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_handler = RemovePending;
        action.sa_flags = SA_RESETHAND;
        sigfillset(&action.sa_mask);
        for (const int signal : kEndingSignals) {
            struct sigaction old;
            // A signal ignored by whoever started this program stays ignored.
            if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
    for (Pending &p : pending)
        if (!p.used && name.size() < sizeof p.name) {
            memcpy(p.name, name.c_str(), name.size() + 1);
            p.folder = folder;
            p.used = 1;
            return &p;
        }
    return nullptr;  // more files than the table holds: left to the destructor alone
}

// What the target is, if it is there and is not what the CSV may replace; empty for a regular file or nothing.
std::string Unfit(int folder, const std::string &name, const std::string &option) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "" : Join({"cannot be examined: ", strerror(errno)});
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISLNK(st.st_mode)) return Join({"is a symbolic link (", option, " replaces only a regular file)"});
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Join({"is a device (", option, " replaces only a regular file)"});
    return Join({"is not a regular file (", option, " replaces only one)"});
}

}  // namespace

CsvFile::CsvFile(const std::string &path, const char *option) : path_(path), option_(option) {
    const std::string shown = Join({option_, " ", Escaped(path)});
    if (path.empty() || path.back() == '/') throw SimError(Join({shown, ": names a folder, not a file"}));
    const size_t slash = path.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) throw SimError(Join({shown, ": its folder cannot be opened: ", strerror(errno)}));
    const std::string unfit = Unfit(folder_fd_, name, option_);
    if (!unfit.empty()) {
        close(folder_fd_);
        throw SimError(Join({shown, " ", unfit}));
    }
    // A fresh name, created here and now: O_EXCL never opens what is there (a link included).
    const std::string stem = Join({".", name.substr(0, 200), ".partial.", std::to_string(getpid()), "."});
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary_ = Join({stem, std::to_string(attempt)});
        fd = openat(folder_fd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) pending_ = Register(folder_fd_, temporary_);
    if (fd < 0 || !(out_ = fdopen(fd, "w"))) {
        const int cause = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(folder_fd_, temporary_.c_str(), 0);
            Unregister();
        }
        close(folder_fd_);
        throw SimError(Join({shown, ": cannot write in its folder: ", strerror(cause)}));
    }
}

void CsvFile::Unregister() {
    if (pending_) pending_->used = 0;
    pending_ = nullptr;
}

CsvFile::~CsvFile() {
    if (out_) fclose(out_);
    if (!replaced_) unlinkat(folder_fd_, temporary_.c_str(), 0);
    Unregister();
    close(folder_fd_);
}

void CsvFile::Finish() {
    // The cause is the first failure's: a failed write leaves the stream's error set, and flushing it
    // again meets the same cause (ENOSPC, EFBIG, EIO).
    errno = 0;
    const bool written = fflush(out_) == 0 && !ferror(out_);
    const int write_cause = errno;
    const bool closed = fclose(out_) == 0;
    const int cause = !written ? write_cause : errno;
    out_ = nullptr;
    if (!written || !closed) {
        unlinkat(folder_fd_, temporary_.c_str(), 0);
        replaced_ = true;  // nothing left to remove
        Unregister();
        throw SimError(Join({option_, " ", Escaped(path_), " cannot be written: ", strerror(cause ? cause : EIO)}));
    }
}

void CsvFile::Replace() {
    const size_t slash = path_.rfind('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // What the target became during the run is checked again: only a regular file (or nothing) is replaced.
    const std::string unfit = Unfit(folder_fd_, name, option_);
    const bool renamed = unfit.empty() && renameat(folder_fd_, temporary_.c_str(), folder_fd_, name.c_str()) == 0;
    const int cause = errno;
    if (!renamed) unlinkat(folder_fd_, temporary_.c_str(), 0);
    replaced_ = true;  // renamed, or removed: nothing left to remove
    Unregister();
    if (!renamed) {
        throw SimError(unfit.empty() ? Join({option_, " ", Escaped(path_), " cannot be renamed into place: ", strerror(cause)})
                                     : Join({option_, " ", Escaped(path_), " ", unfit}));
    }
}
