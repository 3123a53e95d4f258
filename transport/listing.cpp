#include "transport/listing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"
#include "common/wait.hpp"
#include "transport/fd.hpp"

extern char** environ;

namespace toolkit {

namespace {

// The longest pause between two looks at a child without a pidfd.
constexpr long kPollPauseMs = 50;

// A child process that is reaped whatever happens; killed first when it is
// still running because the wait for it was abandoned.
//
// Another may reap the child first: with SIGCHLD ignored the kernel does, and
// a thread of the script may call os.wait(). Its status is then lost, and the
// child counts as ended with status 0, as subprocess takes it. Its pid is
// forgotten as soon as it is known to be gone, since the system may already
// have given that number to another process; while the child may still run,
// it is killed through a pidfd, which names this process only.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            if (errno == ESRCH) pid_ = -1;  // already reaped by another
            return;
        }
        pidfd_ = Fd(pidfd);
        if (!ours()) {
            // Reaped by another before the pidfd was made: the pidfd may
            // name a process that took the number since.
            pidfd_.close();
            pid_ = -1;
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        if (pidfd_.get() >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        } else if (ours()) {
            ::kill(pid_, SIGKILL);
        } else {
            return;
        }
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the end of the child; returns its status as subprocess does.
    // With a pidfd the wait is a poll on it; without one (an old kernel, or
    // pidfd_open refused by a seccomp filter) the child is polled with
    // waitpid(WNOHANG) and short pauses. Both check for signals in between.
    int wait() {
        if (pid_ <= 0) return 0;
        int status = 0;
        pid_t done = -1;
        int error = 0;
        if (pidfd_.get() >= 0) {
            wait_readable(pidfd_.get());
            without_lock([&] {
                while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
                }
                if (done < 0) error = errno;
            });
        } else {
            long pause_ms = 1;
            wait_in_slices([&](int timeout_ms) {
                done = ::waitpid(pid_, &status, WNOHANG);
                if (done > 0) return true;
                if (done < 0 && errno != EINTR) {
                    error = errno;
                    return true;
                }
                long ms = pause_ms < timeout_ms ? pause_ms : timeout_ms;
                timespec pause{0, ms * 1000000L};
                ::nanosleep(&pause, nullptr);
                pause_ms = pause_ms * 2 < kPollPauseMs ? pause_ms * 2 : kPollPauseMs;
                return false;
            });
        }
        if (error == ECHILD) {
            pid_ = -1;  // reaped by another: its status is gone
            return 0;
        }
        if (error != 0) raise_os_error(error);
        pid_ = -1;
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
        return WEXITSTATUS(status);
    }

private:
    // Whether the pid still names a child of this process that nobody has
    // reaped (it may have ended).
    bool ours() const {
        siginfo_t info{};
        int rc;
        while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                              WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        return rc == 0;
    }

    pid_t pid_;
    Fd pidfd_;
};

pid_t spawn_shell(const std::string& cmd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);

    // The child starts with the signals the interpreter ignores set back to
    // their defaults, as subprocess does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                              const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) raise_os_error(error, "/bin/sh");
    return pid;
}

}  // namespace

py::bytes run_shell(const std::string& cmd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) raise_os_error(errno);
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    Child child(spawn_shell(cmd, write_end.get()));
    write_end.close();

    std::string output;
    char buffer[65536];
    for (;;) {
        wait_readable(read_end.get());
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            raise_os_error(errno);
        }
    }
    int status = child.wait();
    py::bytes captured(output);
    if (status != 0) raise_called_process_error(status, cmd, captured);
    return captured;
}

}  // namespace toolkit
