// Runs a real binary with a time limit; see run_program.h.
#include "run_program.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

// Starts a child process with both output streams on pipes, drains the two pipes in one poll loop
// until both end or the deadline passes, then reaps the child and turns its wait status into one
// number. Reading both together matters: a child blocked on a full stderr pipe would never finish
// its stdout. Failures to start or finish are recorded as test failures, and the caller still gets
// a Result.
extern char **environ;

// Runs a program (through the cross build's emulator, if any) and collects
// its output; a run that takes longer than the limit is killed and fails.
Result RunProgram(const char *program, std::vector<std::string> args, int seconds,
                  const std::vector<std::string> &env) {
    std::vector<std::string> words;
    std::istringstream emulator(LU_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers reach into the strings of words, so words must not grow or change from here
    // until the spawn.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = env;
    std::vector<char *> envp;
    // The extra words go ahead of the inherited ones, so a lookup that takes the first match finds
    // them when a NAME occurs twice.
    for (std::string &w : env_words) envp.push_back(w.data());
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or read would never report end of file and each run
    // would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Result result = {"", "", -1};
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    const time_t deadline = time(nullptr) + seconds;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0 && time(nullptr) < deadline) {
        // Waking at least once a second lets the loop recheck the deadline while the child is
        // silent.
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, got);
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream stays in its slot.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    if (open_fds > 0) {
        ADD_FAILURE() << argv[0] << " did not finish within " << seconds << " s";
        kill(pid, SIGKILL);
        for (pollfd &fd : fds)
            if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
