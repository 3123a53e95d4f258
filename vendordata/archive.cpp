#include "vendordata/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::archive {

namespace {

// Why an archive cannot be unpacked, found without the interpreter lock and
// raised once it is held again.
struct ArchiveError {
    enum Kind { Read, AbsolutePath, Outside, AbsoluteLink, LinkOutside };
    ArchiveError(Kind kind, std::string message, std::string name = {}, std::string link = {},
                 std::string path = {})
        : kind(kind), message(std::move(message)), name(std::move(name)), link(std::move(link)),
          path(std::move(path)) {}

    Kind kind;
    std::string message;  // Read: the reader's message
    std::string name;     // the member
    std::string link;     // its link target
    std::string path;     // Outside, LinkOutside: where it would lead
};

// Frees an archive reader.
struct ReaderFree {
    void operator()(struct archive* handle) const { archive_read_free(handle); }
};

// One archive reader over an open file; closes both, also when opening fails.
class Reader {
public:
    explicit Reader(const std::string& file) : file_(file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw fs::FsError{errno, file};
        fd_ = fs::DirFd(fd);
        handle_.reset(archive_read_new());
        if (handle_ == nullptr) throw ArchiveError{ArchiveError::Read, "out of memory"};
        archive_read_support_format_tar(handle_.get());
        archive_read_support_filter_gzip(handle_.get());
        archive_read_support_filter_bzip2(handle_.get());
        archive_read_support_filter_xz(handle_.get());
        if (archive_read_open_fd(handle_.get(), fd_.get(), 64 * 1024) != ARCHIVE_OK) fail();
    }

    // The next member, or nullptr at the end of the archive.
    archive_entry* next() {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(handle_.get(), &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        if (status < ARCHIVE_WARN) fail();
        return entry;
    }

    // Copies the data of the current member to `fd`; `path` names it in errors.
    void copy_to(int fd, const std::string& path) {
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(handle_.get(), buffer, sizeof buffer);
            if (n == 0) return;
            if (n < 0) fail();
            for (la_ssize_t done = 0; done < n;) {
                ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw fs::FsError{errno, path};
                done += w;
            }
        }
    }

private:
    [[noreturn]] void fail() {
        const char* message = archive_error_string(handle_.get());
        throw ArchiveError{ArchiveError::Read,
                           (message != nullptr ? message : "cannot read the archive") +
                               std::string(": ") + file_};
    }

    std::string file_;
    // Declared first, released last: the reader closes over the descriptor.
    fs::DirFd fd_;
    std::unique_ptr<struct archive, ReaderFree> handle_;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool absolute_or_drive(std::string_view name) {
    if (!name.empty() && is_separator(name[0])) return true;
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The parts of a name between slashes or backslashes.
std::vector<std::string_view> parts_of(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Resolves `target` from the directory `from` (parts below the destination)
// without touching the disk; false when it climbs above the destination.
bool resolves_inside(std::vector<std::string_view> from, std::string_view target) {
    for (std::string_view part : parts_of(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (from.empty()) return false;
            from.pop_back();
        } else {
            from.push_back(part);
        }
    }
    return true;
}

std::string normalized(std::string_view name) {
    std::string out;
    for (const std::string& part : fs::components(name)) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

// True when a proper prefix of `name` is one of `links`.
bool below_link(const std::set<std::string>& links, const std::string& name) {
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        if (links.count(name.substr(0, at)) != 0) return true;
    }
    return false;
}

// The rule for one member; `links` gathers the symbolic links seen so far.
void check_member(archive_entry* entry, std::set<std::string>& links) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    if (absolute_or_drive(name)) throw ArchiveError{ArchiveError::AbsolutePath, "", name};
    for (std::string_view part : parts_of(name)) {
        if (part == "..") throw ArchiveError{ArchiveError::Outside, "", name, "", name};
    }
    std::string plain = normalized(name);
    if (below_link(links, plain)) throw ArchiveError{ArchiveError::Outside, "", name, "", name};

    const char* hard = archive_entry_hardlink(entry);
    const char* soft = archive_entry_filetype(entry) == AE_IFLNK ? archive_entry_symlink(entry)
                                                                 : nullptr;
    if (hard == nullptr && soft == nullptr) return;
    std::string target = hard != nullptr ? hard : soft;
    if (absolute_or_drive(target)) throw ArchiveError{ArchiveError::AbsoluteLink, "", name, target};
    std::vector<std::string_view> from;
    if (soft != nullptr) {  // from the member's own directory
        from = parts_of(name);
        from.pop_back();
        std::vector<std::string_view> kept;
        for (std::string_view part : from) {
            if (!part.empty() && part != ".") kept.push_back(part);
        }
        from.swap(kept);
    }
    if (!resolves_inside(from, target) || (hard != nullptr && below_link(links, normalized(target)))) {
        throw ArchiveError{ArchiveError::LinkOutside, "", name, target, target};
    }
    if (soft != nullptr) links.insert(plain);
}

bool is_regular(archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

// Removes what lies at `leaf` (not a directory), so that a link or a file
// can take its place; nothing there is fine.
void clear_leaf(const fs::DirFd& parent, const std::string& leaf, const std::string& path) {
    if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
        throw fs::FsError{errno, path};
    }
}

void write_member(Reader& reader, archive_entry* entry, const fs::DirFd& root,
                  const std::string& shown) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    std::vector<std::string> parts = fs::components(name);
    std::string path = shown + "/" + name;
    const char* hard = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hard == nullptr && type == AE_IFDIR) {
        fs::DirFd::open_below(root, shown, parts, parts.size(), true);
        return;
    }
    if (hard == nullptr && type != AE_IFREG && type != AE_IFLNK) return;  // device, FIFO, socket
    if (parts.empty()) throw fs::FsError{EISDIR, path};
    fs::DirFd parent = fs::DirFd::open_below(root, shown, parts, parts.size() - 1, true);
    const std::string& leaf = parts.back();

    if (hard != nullptr) {
        std::vector<std::string> target = fs::components(hard);
        if (target.empty()) throw fs::FsError{EISDIR, shown + "/" + hard};
        if (target == parts) return;
        fs::DirFd from = fs::DirFd::open_below(root, shown, target, target.size() - 1, false);
        clear_leaf(parent, leaf, path);
        if (::linkat(from.get(), target.back().c_str(), parent.get(), leaf.c_str(), 0) != 0) {
            throw fs::FsError{errno, path};
        }
    } else if (type == AE_IFLNK) {
        clear_leaf(parent, leaf, path);
        if (::symlinkat(archive_entry_symlink(entry), parent.get(), leaf.c_str()) != 0) {
            throw fs::FsError{errno, path};
        }
    } else {
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(parent.get(), leaf.c_str(), flags, 0666);
        if (fd < 0 && errno == ELOOP) {  // a symbolic link there: replaced, not followed
            clear_leaf(parent, leaf, path);
            fd = ::openat(parent.get(), leaf.c_str(), flags, 0666);
        }
        if (fd < 0) throw fs::FsError{errno, path};
        fs::DirFd file(fd);  // closes it on every path
        reader.copy_to(fd, path);
    }
}

std::vector<std::string> check_unlocked(const std::string& file) {
    Reader reader(file);
    std::set<std::string> links;
    std::vector<std::string> regular;
    while (archive_entry* entry = reader.next()) {
        check_member(entry, links);
        if (is_regular(entry)) regular.emplace_back(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    }
    return regular;
}

void extract_unlocked(const std::string& file, const std::string& base,
                      const std::vector<std::string>& subdirs) {
    fs::DirFd top = fs::DirFd::open(base);
    std::string shown = base;
    for (const std::string& part : subdirs) shown += "/" + part;
    fs::DirFd root = fs::DirFd::open_below(top, base, subdirs, subdirs.size(), true);
    Reader reader(file);
    std::set<std::string> links;
    while (archive_entry* entry = reader.next()) {
        check_member(entry, links);  // again: the file is read a second time
        write_member(reader, entry, root, shown);
    }
}

py::object tar_info(const ArchiveError& error) {
    py::object info = py::module_::import("tarfile").attr("TarInfo")(fs::decode(error.name));
    info.attr("linkname") = fs::decode(error.link);
    return info;
}

[[noreturn]] void raise_archive_error(const ArchiveError& error) {
    switch (error.kind) {
        case ArchiveError::Read:
            raise_python("tarfile", "ReadError", py::make_tuple(fs::decode(error.message)));
        case ArchiveError::AbsolutePath:
            raise_python("tarfile", "AbsolutePathError", py::make_tuple(tar_info(error)));
        case ArchiveError::AbsoluteLink:
            raise_python("tarfile", "AbsoluteLinkError", py::make_tuple(tar_info(error)));
        case ArchiveError::Outside:
            raise_python("tarfile", "OutsideDestinationError",
                         py::make_tuple(tar_info(error), fs::decode(error.path)));
        case ArchiveError::LinkOutside:
            break;
    }
    raise_python("tarfile", "LinkOutsideDestinationError",
                 py::make_tuple(tar_info(error), fs::decode(error.path)));
}

// Runs `work` without the interpreter lock and raises what it failed with.
template <typename Work>
auto unlocked(Work work) {
    try {
        return fs::unlocked(work);
    } catch (const ArchiveError& error) {
        raise_archive_error(error);
    }
}

}  // namespace

std::vector<std::string> check(const std::string& file) {
    return unlocked([&] { return check_unlocked(file); });
}

std::vector<std::string> extract(const std::string& file, const std::string& base,
                                 const std::vector<std::string>& subdirs) {
    return unlocked([&] {
        std::vector<std::string> regular = check_unlocked(file);
        extract_unlocked(file, base, subdirs);
        return regular;
    });
}

void create_data(const py::object& path, const py::object& fname) {
    py::str slash("/");
    std::string base = fs::encode(path);
    std::string outer = fs::encode(concat({path, slash, fname}));
    for (const std::string& name : extract(outer, base)) {
        std::string inner = base + "/" + name;
        std::size_t first = name.find('/');
        if (first == std::string::npos) {
            check(inner);  // the archive is opened before its name is split
            raise_builtin(PyExc_IndexError, "list index out of range");
        }
        std::size_t second = name.find('/', first + 1);
        // path + "/" + first + "/" + second: empty and "." parts name no directory.
        std::vector<std::string> target;
        for (std::string part : {name.substr(0, first),
                                 name.substr(first + 1, second == std::string::npos
                                                            ? std::string::npos
                                                            : second - first - 1)}) {
            if (!part.empty() && part != ".") target.push_back(part);
        }
        extract(inner, base, target);  // checks the whole archive before it writes
        fs::unlocked([&] { fs::remove_below(base, name); });
    }
}

}  // namespace toolkit::archive
