// A file descriptor with one owner: a socket, a pipe end, a pidfd, a
// directory or a file. Moved, never copied; closed when the owner ends.
#pragma once

#include <unistd.h>

namespace toolkit {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    // The descriptor, or -1 when there is none.
    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor (nothing when there is none, so safe to call
    // twice); close(2)'s result, with errno set when it failed. The
    // descriptor is released either way.
    int close() noexcept {
        if (fd_ < 0) return 0;
        return ::close(release());
    }

private:
    int fd_ = -1;
};

}  // namespace toolkit
