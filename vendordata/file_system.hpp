// File-system work of the minute-data cache, made without the interpreter
// lock: paths as the bytes the system uses, failures as `FsError`, which the
// caller turns into the OSError subclass for the errno once it holds the lock
// again (`raise_fs_error`).
//
// Containment: the cache holds a descriptor of its directory, and every open,
// create, listing, link, removal and rename below it resolves its path from
// that descriptor with the kernel's RESOLVE_BENEATH (and no magic links), so
// no "..", absolute link or symbolic link on disk leads a path out of it: such
// a path fails with EXDEV. Where openat2 cannot be used (a kernel without it,
// or a seccomp profile that denies it), the path is walked
// one part at a time with O_NOFOLLOW and every link met is read and followed
// by the same rule. The last part of a path that is replaced (a member
// written, a file removed, a rename) is never followed.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/wait.hpp"
#include "transport/fd.hpp"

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
        return without_lock(work);
    } catch (const FsError& failure) {
        raise_fs_error(failure);
    }
}

// Called without the interpreter lock after a system call failed with
// EINTR, before it is tried again: takes the lock and runs the signal
// handlers, so that what one raises (KeyboardInterrupt) ends the work, thrown
// as py::error_already_set.
void check_signals_unlocked();

// A str as the bytes of a path (os.fsencode); a NUL in it raises
// ValueError("embedded null byte"), as open() does. And back (os.fsdecode).
std::string encode(const py::handle& text);
py::str decode(std::string_view path);

// The parts of a name between "/", without empty and "." parts.
std::vector<std::string> components(std::string_view name);

// The parts joined with "/".
std::string joined(const std::vector<std::string>& parts, std::size_t count);

// One owned descriptor (a directory, or a file being read or written) and
// the path that errors name it by.
class NamedFd {
public:
    NamedFd() = default;
    NamedFd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int get() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Closes the descriptor (nothing when there is none); close(2)'s result,
    // with errno set when it failed. The descriptor is released either way.
    int close() { return fd_.close(); }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return fd_.release(); }

    // The directory at `path` (symbolic links followed: the caller names it).
    static NamedFd open(const std::string& path);

    // `name` below this directory, opened with `flags` (and `mode` with
    // O_CREAT), never resolving outside it (EXDEV when it would).
    NamedFd open_beneath(std::string_view name, int flags, mode_t mode = 0) const;

    // The directory `name` below this one, made with every missing directory
    // on the way (os.makedirs, below this directory).
    NamedFd make_directories(std::string_view name) const;

    // This path followed by "/" and `name`, as errors name it.
    std::string shown(std::string_view name) const;

private:
    Fd fd_;
    std::string path_;
};

// The place of a name below a directory: its parent directory, opened below
// the root, and the name's last part there, which is never followed.
struct Place {
    NamedFd parent;
    std::string leaf;
    std::string path;  // as errors name it
};

// `name`'s place below `root`; the parent's missing directories are made
// when `make_parents`. An empty name, or one whose last part is "..", has no
// place (EISDIR).
Place place_below(const NamedFd& root, std::string_view name, bool make_parents);

// What lies at `name` below `root`, its last part not followed.
struct Entry {
    enum Kind { Missing, Directory, Link, Other };
    Kind kind = Missing;
    std::string target;  // Link: what it points to
};
Entry entry_below(const NamedFd& root, std::string_view name);
// What lies at `leaf` in the directory `dir`, not followed; `path` names it in errors.
Entry entry_in(int dir, const std::string& leaf, const std::string& path);

// `name` below `root` opened for reading, never waiting on what lies there
// (a FIFO); `regular` tells whether it is a regular file. A directory fails
// with EISDIR.
NamedFd open_regular_beneath(const NamedFd& root, std::string_view name, bool& regular);

// A symbolic link below a directory: the parts of its path and its target.
struct FoundLink {
    std::vector<std::string> parts;
    std::string target;
};

// Every symbolic link below `root`, found by one walk of its directories
// (links are listed, never followed).
std::vector<FoundLink> links_below(const NamedFd& root);

// os.path.isfile(name) below `root`: links followed (never out of it).
bool is_regular_file(const NamedFd& root, std::string_view name);

// The entry names of the directory `name` below `root` in the order the file
// system returns them, without "." and "..", as os.listdir.
std::vector<std::string> list_directory(const NamedFd& root, std::string_view name);

// Removes what lies at the place (not a directory); nothing there is fine.
void clear(const Place& place);

// Removes the file `name` below `root` (os.remove, below `root`).
void remove_below(const NamedFd& root, std::string_view name);

// Writes all of `data` to `fd` at `offset`; `path` names it in errors.
void write_at(int fd, const char* data, std::size_t size, off_t offset, const std::string& path);

// The free space of the file system of `dir` for an unprivileged writer.
unsigned long long free_space(const NamedFd& dir);

// stat(2) test, symbolic links followed, as os.path.isdir, and
// os.makedirs(path): for the cache directory itself, which the caller names.
bool is_directory(const std::string& path);
void make_directories(const std::string& path);

}  // namespace toolkit::fs
