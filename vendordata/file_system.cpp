#include "vendordata/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/errors.hpp"

namespace toolkit::fs {

namespace {

std::string joined(const std::string& base, std::string_view name) {
    std::string path = base;
    path.push_back('/');
    path.append(name);
    return path;
}

// Closes a directory stream.
struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void raise_fs_error(const FsError& failure) { raise_os_error(failure.error, failure.path); }

std::string encode(const py::handle& text) {
    PyObject* bytes = PyUnicode_EncodeFSDefault(text.ptr());
    if (bytes == nullptr) throw py::error_already_set();
    py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

py::str decode(std::string_view path) {
    PyObject* text =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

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

DirFd& DirFd::operator=(DirFd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int DirFd::close() {
    if (fd_ < 0) return 0;
    int result = ::close(fd_);
    fd_ = -1;
    return result;
}

DirFd DirFd::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FsError{errno, path};
    return DirFd(fd);
}

DirFd DirFd::open_below(const DirFd& base, const std::string& shown,
                        const std::vector<std::string>& parts, std::size_t count, bool create) {
    DirFd current;
    int at = base.get();
    std::string path = shown;
    for (std::size_t i = 0; i < count; ++i) {
        path = joined(path, parts[i]);
        const char* part = parts[i].c_str();
        int fd = ::openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, part, 0777) != 0 && errno != EEXIST) throw FsError{errno, path};
            fd = ::openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A symbolic link in the way fails with ELOOP (or ENOTDIR): it is
        // never followed.
        if (fd < 0) throw FsError{errno == ELOOP ? ENOTDIR : errno, path};
        current = DirFd(fd);
        at = current.get();
    }
    if (count == 0) {
        int fd = ::fcntl(base.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw FsError{errno, shown};
        current = DirFd(fd);
    }
    return current;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_directories(const std::string& path) {
    for (std::size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        std::string prefix = path.substr(0, at);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            throw FsError{errno, prefix};
        }
        if (at == std::string::npos) break;
    }
    if (!is_directory(path)) throw FsError{EEXIST, path};
}

std::vector<std::string> list_directory(const std::string& path) {
    std::unique_ptr<DIR, DirClose> dir(::opendir(path.c_str()));
    if (dir == nullptr) throw FsError{errno, path};
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) throw FsError{errno, path};
    return names;
}

void write_file(const std::string& path, std::string_view data) {
    DirFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) throw FsError{errno, path};
    while (!data.empty()) {
        ssize_t n = ::write(file.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FsError{errno, path};
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (file.close() != 0) throw FsError{errno, path};
}

void remove_below(const std::string& base, std::string_view name) {
    std::vector<std::string> parts = components(name);
    std::string path = joined(base, name);
    if (parts.empty()) throw FsError{EISDIR, path};
    DirFd root = DirFd::open(base);
    DirFd parent = DirFd::open_below(root, base, parts, parts.size() - 1, false);
    if (::unlinkat(parent.get(), parts.back().c_str(), 0) != 0) throw FsError{errno, path};
}

}  // namespace toolkit::fs
