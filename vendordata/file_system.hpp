// File-system work of the minute-data cache, made without the interpreter
// lock: paths as the bytes the system uses, failures as `FsError`, which the
// caller turns into the OSError subclass for the errno once it holds the lock
// again (`raise_fs_error`).
//
// Below a directory that the cache trusts, `DirFd::open_below` and
// `remove_below` never follow a symbolic link: what an archive put there
// cannot lead a later write out of the directory.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace toolkit::fs {

namespace py = pybind11;

// A failed system call: its errno and the path it was about.
struct FsError {
    int error;
    std::string path;
};

// Raises the OSError subclass for the errno, with the path as its filename.
[[noreturn]] void raise_fs_error(const FsError& failure);

// Runs `work` without the interpreter lock and raises the FsError it throws
// as its OSError. Other exceptions leave with the lock held again.
template <typename Work>
auto unlocked(Work work) {
    try {
        py::gil_scoped_release released;
        return work();
    } catch (const FsError& failure) {
        raise_fs_error(failure);
    }
}

// A str as the bytes of a path (os.fsencode), and back (os.fsdecode).
std::string encode(const py::handle& text);
py::str decode(std::string_view path);

// The parts of a member name between "/", without empty and "." parts.
std::vector<std::string> components(std::string_view name);

// One owned descriptor: a directory, or a file being read or written.
class DirFd {
public:
    DirFd() = default;
    explicit DirFd(int fd) : fd_(fd) {}
    DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirFd& operator=(DirFd&& other) noexcept;
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() { close(); }

    int get() const { return fd_; }
    // Closes the descriptor (nothing when there is none); close(2)'s result,
    // with errno set when it failed. The descriptor is released either way.
    int close();

    // The directory at `path` (symbolic links followed: the caller names it).
    static DirFd open(const std::string& path);
    // The directory reached from `base` by `parts[0..count)`, each a real
    // directory (never a symbolic link); missing ones are made when `create`.
    // `shown` is the path of `base` as errors name it.
    static DirFd open_below(const DirFd& base, const std::string& shown,
                            const std::vector<std::string>& parts, std::size_t count,
                            bool create);

private:
    int fd_ = -1;
};

// stat(2) tests, symbolic links followed, as os.path.isfile / os.path.isdir.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// os.makedirs(path): every missing directory on the way is made.
void make_directories(const std::string& path);

// The entry names of a directory in the order the file system returns them,
// without "." and "..", as os.listdir.
std::vector<std::string> list_directory(const std::string& path);

// The file at `path` created or truncated, holding `data`.
void write_file(const std::string& path, std::string_view data);

// Removes the file `name` below `base` (its directories walked without
// following a symbolic link).
void remove_below(const std::string& base, std::string_view name);

}  // namespace toolkit::fs
