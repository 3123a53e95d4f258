/*
 * Opens, creates, lists and removes entries below a directory descriptor, and reports each failure
 * as an FsError carrying the errno and a path built by NamedFd::shown. Most path work goes through
 * open_beneath_fd, which uses openat2 with RESOLVE_BENEATH when a one-time probe finds it usable
 * and otherwise hands the path to walk_links with a BeneathWalk, which opens one part at a time.
 * Calls interrupted by EINTR are retried after check_signals_unlocked runs the signal handlers
 * under the lock, so a raised KeyboardInterrupt ends the loop. The plain-path is_directory and
 * make_directories at the end are for the cache directory itself and do no containment.
 */
#include "vendordata/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "common/errors.hpp"
#include "common/wait.hpp"
#include "vendordata/link_walk.hpp"

namespace toolkit::fs {

namespace {

// Closes a directory stream.
struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The target of the symbolic link `name` in `dir`; -1 with errno on failure
// (EINVAL: not a link).
int read_link(int dir, const char* name, std::string& target) {
    // readlinkat does not NUL-terminate, and a result that fills the whole buffer may be
    // truncated, so it is refused with ENAMETOOLONG rather than returned cut short.
    char buffer[PATH_MAX];
    ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) == sizeof buffer) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
}

// Runs `call` again while it fails with EINTR, the signal handlers run
// before each new try.
template <typename Call>
int retry(Call call) {
    // Returns the first non-negative result, or -1 with any errno other than EINTR;
    // check_signals_unlocked may throw, which is the only other way out.
    for (;;) {
        int result = call();
        if (result >= 0 || errno != EINTR) return result;
        check_signals_unlocked();
    }
}

// `path` from `root` as RESOLVE_BENEATH resolves it, for kernels without
// openat2: one part at a time, never following a link by the kernel; each
// link met is read, and its target walked in its place. ".." above `root`
// and an absolute link fail with EXDEV.
class BeneathWalk {
public:
    BeneathWalk(int root, int flags, mode_t mode) : root_(root), flags_(flags), mode_(mode) {}

    // False when nothing was entered, i.e. the walk stands at the root; popping drops the NamedFd
    // of the directory being left.
    bool up() {
        if (entered_.empty()) return false;
        entered_.pop_back();
        return true;
    }

    // Intermediate parts are opened as O_PATH directories with O_NOFOLLOW, so a link there fails
    // (ELOOP or ENOTDIR). Its target is then read and returned as Step::Link for walk_links to
    // walk in its place.
    Step enter(const std::string& part, bool last, std::string& target) {
        if (!last) {
            int fd = retry([&] {
                return ::openat(here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            });
            if (fd >= 0) {
                entered_.emplace_back(fd, std::string());
                return Step::Entered;
            }
        } else {
            // The last part uses the caller's flags plus O_NOFOLLOW; if the caller passed
            // O_NOFOLLOW itself, a link here simply fails at the check below.
            int fd = retry([&] { return ::openat(here(), part.c_str(), flags_ | O_NOFOLLOW, mode_); });
            if (fd >= 0) {
                // O_PATH with O_NOFOLLOW opens a link itself: follow it unless
                // the caller asked for that.
                struct stat st;
                // Example: flags O_PATH without O_NOFOLLOW on a link succeeds and opens the link;
                // fstat shows S_ISLNK, so it is closed and ELOOP is set, and the link is read and
                // followed like any other.
                if (!(flags_ & O_PATH) || (flags_ & O_NOFOLLOW) ||
                    (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode))) {
                    opened_ = fd;
                    return Step::Entered;
                }
                ::close(fd);
                errno = ELOOP;
            }
            if (flags_ & O_NOFOLLOW) return Step::Failed;
        }
        // Saved because read_link overwrites errno, and EINVAL from it means the part was no link,
        // so the open's own error is reported.
        int error = errno;
        if (error != ELOOP && error != ENOTDIR) return Step::Failed;
        if (read_link(here(), part.c_str(), target) != 0) {
            if (errno == EINVAL) errno = error;  // not a link: the open's own failure
            return Step::Failed;
        }
        return Step::Link;
    }

    // The descriptor the walk ends on; -1 with errno on failure.
    int finish() {
        // When the walk opened no last part, it ends on a directory it entered (or the root),
        // which is reopened as "." with the caller's flags.
        if (opened_ >= 0) return opened_;
        return retry([&] { return ::openat(here(), ".", flags_, mode_); });
    }

private:
    int here() const { return entered_.empty() ? root_ : entered_.back().get(); }

    int root_;
    int flags_;
    mode_t mode_;
    std::vector<NamedFd> entered_;  // the directories walked into below the root
    int opened_ = -1;
};

// walk_links returns an errno value (0 on success); it is turned into the -1-and-errno convention
// the callers use.
int walk_beneath(int root, std::string_view path, int flags, mode_t mode) {
    BeneathWalk walk(root, flags, mode);
    int error = walk_links(walk, path);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return walk.finish();
}

// Whether openat2 can be used: probed once, on the first path opened. A
// kernel without it answers ENOSYS; a seccomp profile that denies the calls
// it does not know answers EPERM. Either way the walk is used from then on.
bool have_openat2() {
    // Initialised once by the static local. Only ENOSYS and EPERM mean openat2 is unusable; any
    // other failure of the probe still counts as available.
    static const bool have = [] {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        return errno != ENOSYS && errno != EPERM;
    }();
    return have;
}

// openat2(dir, name, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), walked
// instead where openat2 cannot be used; the descriptor or -1 with errno.
int open_beneath_fd(int dir, const std::string& name, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
    if (!have_openat2()) return walk_beneath(dir, name, flags, mode);
    // openat2 with an empty path fails (no AT_EMPTY_PATH), so an empty name is opened as "." to
    // mean the directory itself.
    const char* path = name.empty() ? "." : name.c_str();
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    // openat2 rejects a nonzero mode without O_CREAT, so the mode is passed only for creation.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR) {
            check_signals_unlocked();
            continue;
        }
        // A rename elsewhere while ".." was resolved: the kernel asks to try again.
        if (errno == EAGAIN && attempt < 16) continue;
        return -1;
    }
}

}  // namespace

void raise_fs_error(const FsError& failure) { raise_os_error(failure.error, failure.path); }

void check_signals_unlocked() {
    with_lock([] { check_signals(); });
}

// The bytes object is owned at once so it is freed on every exit. A NUL is refused because c_str()
// would silently cut the path there.
std::string encode(const py::handle& text) {
    PyObject* bytes = PyUnicode_EncodeFSDefault(text.ptr());
    if (bytes == nullptr) throw py::error_already_set();
    py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    std::string path(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    if (path.find('\0') != std::string::npos) raise_builtin(PyExc_ValueError, "embedded null byte");
    return path;
}

py::str decode(std::string_view path) {
    PyObject* text =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Example: "a//./b/" gives ["a","b"] and ".." is kept; the "<=" bound processes the text after the
// last "/", and an empty name gives no parts.
std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Example: ["a","b","c"] with count 2 gives "a/b"; count 0 gives "".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

std::string NamedFd::shown(std::string_view name) const {
    std::string path = path_;
    path.push_back('/');
    path.append(name);
    return path;
}

// A plain open: links and ".." are followed, as the caller names this directory itself.
NamedFd NamedFd::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FsError{errno, path};
    return NamedFd(fd, path);
}

NamedFd NamedFd::open_beneath(std::string_view name, int flags, mode_t mode) const {
    int fd = open_beneath_fd(get(), std::string(name), flags, mode);
    if (fd < 0) throw FsError{errno, shown(name)};
    return NamedFd(fd, shown(name));
}

// Each prefix is resolved again from this directory, not from the previous step, so every step is
// held below it. Example "a/b": "a" is opened or made, then "b" is made in it with mkdirat; EEXIST
// is tolerated when another process made it first, and the reopen decides.
NamedFd NamedFd::make_directories(std::string_view name) const {
    std::vector<std::string> parts = components(name);
    // An empty name gives this directory itself, reopened as O_PATH.
    if (parts.empty()) return open_beneath("", O_PATH | O_DIRECTORY);
    NamedFd current;
    for (std::size_t i = 1; i <= parts.size(); ++i) {
        std::string prefix = joined(parts, i);
        int fd = open_beneath_fd(get(), prefix, O_PATH | O_DIRECTORY, 0);
        if (fd < 0 && errno == ENOENT) {
            // The parent was reached below this directory a step ago; the
            // new part is a plain name in it.
            int parent = i == 1 ? get() : current.get();
            if (::mkdirat(parent, parts[i - 1].c_str(), 0777) != 0 && errno != EEXIST) {
                throw FsError{errno, shown(prefix)};
            }
            fd = open_beneath_fd(get(), prefix, O_PATH | O_DIRECTORY, 0);
        }
        if (fd < 0) throw FsError{errno, shown(prefix)};
        current = NamedFd(fd, shown(prefix));
    }
    return current;
}

// Example: "x/y/f" gives parent "x/y" and leaf "f"; "f" alone gives parent "", the root itself. A
// last part ".." would name a directory above the parent, hence EISDIR.
Place place_below(const NamedFd& root, std::string_view name, bool make_parents) {
    std::vector<std::string> parts = components(name);
    std::string path = root.shown(name);
    if (parts.empty() || parts.back() == "..") throw FsError{EISDIR, path};
    std::string parent = joined(parts, parts.size() - 1);
    Place place{make_parents ? root.make_directories(parent)
                             : root.open_beneath(parent, O_PATH | O_DIRECTORY),
                parts.back(), path};
    return place;
}

Entry entry_in(int dir, const std::string& leaf, const std::string& path) {
    Entry entry;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link leaf show as Link; ENOENT and ENOTDIR mean nothing lies
    // there, leaving kind Missing.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return entry;
        throw FsError{errno, path};
    }
    if (S_ISDIR(st.st_mode)) {
        entry.kind = Entry::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        entry.kind = Entry::Link;
        if (read_link(dir, leaf.c_str(), entry.target) != 0) throw FsError{errno, path};
    } else {
        entry.kind = Entry::Other;
    }
    return entry;
}

Entry entry_below(const NamedFd& root, std::string_view name) {
    Place place;
    try {
        place = place_below(root, name, false);
    } catch (const FsError& failure) {
        // A parent that is missing or no directory means the name is Missing; other failures,
        // EXDEV among them, still propagate.
        if (failure.error == ENOENT || failure.error == ENOTDIR) return Entry{};
        throw;
    }
    return entry_in(place.parent.get(), place.leaf, place.path);
}

// An O_RDONLY open succeeds on a directory, so directories are refused after the fstat. Anything
// else that opens, a FIFO or a device, comes back with regular false.
NamedFd open_regular_beneath(const NamedFd& root, std::string_view name, bool& regular) {
    // O_NONBLOCK: opening a FIFO for reading waits for a writer otherwise.
    NamedFd file = root.open_beneath(name, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) throw FsError{errno, file.path()};
    if (S_ISDIR(st.st_mode)) throw FsError{EISDIR, file.path()};
    regular = S_ISREG(st.st_mode);
    return file;
}

// A depth-first walk with an explicit stack of levels; at the top of the loop, path holds one part
// fewer than levels. Each level reads all its entries at once and keeps its stream open, because
// dirfd of it is used to stat, read and open entries.
std::vector<FoundLink> links_below(const NamedFd& root) {
    // One level of the walk: a directory's stream and its entries.
    struct Level {
        std::unique_ptr<DIR, DirClose> dir;
        std::vector<std::pair<std::string, unsigned char>> entries;
        std::size_t next = 0;
    };
    std::vector<FoundLink> links;
    std::vector<std::string> path;  // of the deepest level below the root
    std::vector<Level> levels;
    // Takes ownership of fd and closes it when fdopendir fails. errno is cleared before each
    // readdir so that a null result can tell the end from an error.
    auto enter = [&](int fd) {
        Level level;
        level.dir.reset(::fdopendir(fd));
        if (level.dir == nullptr) {
            ::close(fd);
            throw FsError{errno, root.shown(joined(path, path.size()))};
        }
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(level.dir.get());
            if (entry == nullptr) break;
            std::string_view name(entry->d_name);
            if (name != "." && name != "..") level.entries.emplace_back(name, entry->d_type);
        }
        if (errno != 0) throw FsError{errno, root.shown(joined(path, path.size()))};
        levels.push_back(std::move(level));
    };
    // Read access, not O_PATH, because fdopendir needs a descriptor whose entries can be read.
    int top = open_beneath_fd(root.get(), "", O_RDONLY | O_DIRECTORY, 0);
    if (top < 0) throw FsError{errno, root.path()};
    enter(top);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            if (!levels.empty()) path.pop_back();
            continue;
        }
        std::string name = level.entries[level.next].first;
        unsigned char type = level.entries[level.next].second;
        ++level.next;
        int dir = ::dirfd(level.dir.get());
        // Some file systems leave d_type unknown. The entry is then stat'ed unfollowed and skipped
        // if it vanished; anything neither link nor directory maps to DT_REG, which the walk
        // ignores.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        path.push_back(name);
        if (type == DT_LNK) {
            std::string target;
            // ENOENT (removed since listed) and EINVAL (no longer a link) are skipped.
            if (read_link(dir, name.c_str(), target) == 0) links.push_back({path, target});
            else if (errno != ENOENT && errno != EINVAL) throw FsError{errno, root.shown(joined(path, path.size()))};
        } else if (type == DT_DIR) {
            // O_NOFOLLOW keeps a directory that was replaced by a link from being entered; that
            // case (ELOOP), like removal or replacement, is skipped.
            int fd = retry([&] {
                return ::openat(dir, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            });
            if (fd >= 0) {
                enter(fd);
                continue;  // the path stays that of the new level
            }
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
                throw FsError{errno, root.shown(joined(path, path.size()))};
            }
        }
        // Entries not entered drop their part here; an entered directory's part is dropped when
        // its level is exhausted.
        path.pop_back();
    }
    return links;
}

// O_PATH without O_NOFOLLOW, so links are followed within the root. The NamedFd closes the
// descriptor on return, and any failure, EXDEV included, answers false.
bool is_regular_file(const NamedFd& root, std::string_view name) {
    int fd = open_beneath_fd(root.get(), std::string(name), O_PATH, 0);
    if (fd < 0) return false;
    NamedFd file(fd, std::string());
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> list_directory(const NamedFd& root, std::string_view name) {
    NamedFd directory = root.open_beneath(name, O_RDONLY | O_DIRECTORY);
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(directory.get()));
    if (dir == nullptr) throw FsError{errno, directory.path()};
    // Released only after fdopendir succeeded; on failure the NamedFd still closes the descriptor.
    directory.release();  // the stream owns it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        std::string_view entry_name(entry->d_name);
        if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    if (errno != 0) throw FsError{errno, root.shown(name)};
    return names;
}

// Flags 0 make unlinkat fail on a directory; a missing entry counts as cleared.
void clear(const Place& place) {
    if (::unlinkat(place.parent.get(), place.leaf.c_str(), 0) != 0 && errno != ENOENT) {
        throw FsError{errno, place.path};
    }
}

// Unlike clear, a missing file is an error here.
void remove_below(const NamedFd& root, std::string_view name) {
    Place place = place_below(root, name, false);
    if (::unlinkat(place.parent.get(), place.leaf.c_str(), 0) != 0) {
        throw FsError{errno, place.path};
    }
}

// pwrite may write less than asked, so data, size and offset advance by what it wrote until all is
// written.
void write_at(int fd, const char* data, std::size_t size, off_t offset, const std::string& path) {
    while (size != 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                check_signals_unlocked();
                continue;
            }
            throw FsError{errno, path};
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

// f_bavail times f_frsize, saturated at ULLONG_MAX. Example: 1000 blocks of 4096 give 4096000; a
// zero fragment size gives 0.
unsigned long long free_space(const NamedFd& dir) {
    struct statvfs st;
    if (::fstatvfs(dir.get(), &st) != 0) throw FsError{errno, dir.path()};
    unsigned long long blocks = st.f_bavail;
    unsigned long long size = st.f_frsize;
    return size != 0 && blocks > ULLONG_MAX / size ? ULLONG_MAX : blocks * size;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts searching at index 1 so the leading "/" of an absolute path makes no empty prefix.
// Example "/a/b": "/a" then "/a/b"; prefixes ending in "/" (from "//") are skipped. Because EEXIST
// is tolerated, the final check raises EEXIST when a non-directory holds the path.
void make_directories(const std::string& path) {
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string prefix = path.substr(0, at);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            throw FsError{errno, prefix};
        }
        if (at == std::string::npos) break;
    }
    if (!is_directory(path)) throw FsError{EEXIST, path};
}

}  // namespace toolkit::fs
