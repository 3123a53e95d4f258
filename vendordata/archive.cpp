#include "vendordata/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::tar {

namespace {

// Links followed on one path before the rule gives up on it, as the kernel's own.
constexpr int kMaxLinks = 40;

// An archive whose regular members together declare, and bring, at most this
// much data is inflated once: the check holds the members' data in memory and
// the writing takes it from there. A larger one is read twice, checked and
// then written. So one unpacking never holds more than 64 MiB, whatever the
// archive claims, a small part of any machine's memory, while the archives of
// the cache (a day's minute files, a kind archive of some days of them) lie
// well below it.
constexpr unsigned long long kHeldData = 64ULL << 20;

// Why an archive cannot be unpacked, found without the interpreter lock and
// raised once it is held again.
struct ArchiveError {
    enum Kind { Read, AbsolutePath, Outside, AbsoluteLink, LinkOutside };
    ArchiveError(Kind why, std::string text, std::string member = {}, std::string target = {},
                 std::string leads_to = {})
        : kind(why), message(std::move(text)), name(std::move(member)), link(std::move(target)),
          path(std::move(leads_to)) {}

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

// One pass of an archive reader over an open file, from its start; the
// descriptor stays the caller's.
class Reader {
public:
    explicit Reader(const fs::DirFd& file) : file_(file.path()) {
        if (::lseek(file.get(), 0, SEEK_SET) < 0) throw fs::FsError{errno, file_};
        handle_.reset(archive_read_new());
        if (handle_ == nullptr) throw ArchiveError{ArchiveError::Read, "out of memory"};
        archive_read_support_format_tar(handle_.get());
        archive_read_support_filter_gzip(handle_.get());
        archive_read_support_filter_bzip2(handle_.get());
        archive_read_support_filter_xz(handle_.get());
        if (archive_read_open_fd(handle_.get(), file.get(), 64 * 1024) != ARCHIVE_OK) fail();
    }

    // The next member, or nullptr at the end of the archive.
    archive_entry* next() {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(handle_.get(), &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        if (status < ARCHIVE_WARN) fail();
        return entry;
    }

    // Hands each data block of the current member to `take(data, size,
    // offset)`, in archive order; a sparse member's holes lie between them.
    template <typename Take>
    void read_data(Take take) {
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int status = archive_read_data_block(handle_.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF) return;
            if (status != ARCHIVE_OK) fail();
            take(static_cast<const char*>(block), size, static_cast<off_t>(offset));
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
    std::unique_ptr<struct archive, ReaderFree> handle_;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool absolute_or_drive(std::string_view name) {
    if (!name.empty() && is_separator(name[0])) return true;
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// True when a part of `name` between slashes or backslashes is "..".
bool climbs(std::string_view name) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (name.substr(start, i - start) == "..") return true;
            start = i + 1;
        }
    }
    return false;
}

// The tree below the directory an archive is extracted into, as the archive
// will leave it: what lies on disk, read as it is needed, with what the
// members checked so far make laid over it. Paths are lists of parts below
// the directory that pass through no symbolic link.
class Tree {
public:
    // `root` is the directory, or nullptr when it does not exist yet.
    explicit Tree(const fs::DirFd* root) : root_(root) {}

    // Resolves `target` from the directory `at` in place, as the kernel
    // would, through the links on disk and those made before; a link at the
    // end too when `follow_last`. False when it leads above the directory,
    // through an absolute link, or through too many links.
    bool resolve(std::vector<std::string>& at, std::string_view target, bool follow_last) {
        std::vector<std::string> parts = fs::components(target);
        std::deque<std::string> pending(parts.begin(), parts.end());
        int links = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == "..") {
                if (at.empty()) return false;
                at.pop_back();
                continue;
            }
            at.push_back(std::move(part));
            const Node& node = lookup(at);
            if (node.kind != fs::Entry::Link || (pending.empty() && !follow_last)) continue;
            if (++links > kMaxLinks || node.target.empty() || node.target[0] == '/') return false;
            std::vector<std::string> more = fs::components(node.target);
            at.pop_back();
            pending.insert(pending.begin(), more.begin(), more.end());
        }
        return true;
    }

    // A member put at `parts` (never followed: it replaces what lies there).
    void put(const std::vector<std::string>& parts, fs::Entry::Kind kind,
             std::string target = {}) {
        nodes_[fs::joined(parts, parts.size())] = Node{kind, std::move(target), true};
    }

    // The directories on the way to `parts`, and it, made where missing.
    void make_directories(const std::vector<std::string>& parts) {
        std::vector<std::string> prefix;
        for (const std::string& part : parts) {
            prefix.push_back(part);
            if (lookup(prefix).kind == fs::Entry::Missing) put(prefix, fs::Entry::Directory);
        }
    }

private:
    struct Node {
        fs::Entry::Kind kind;
        std::string target;
        bool made;  // by the archive: nothing below it lies on disk
    };

    const Node& lookup(const std::vector<std::string>& parts) {
        std::string key = fs::joined(parts, parts.size());
        auto found = nodes_.find(key);
        if (found != nodes_.end()) return found->second;
        Node node{fs::Entry::Missing, {}, false};
        bool on_disk = root_ != nullptr;
        if (on_disk && parts.size() > 1) {
            const Node& parent = lookup({parts.begin(), parts.end() - 1});
            on_disk = parent.kind == fs::Entry::Directory && !parent.made;
        }
        if (on_disk) {
            fs::Entry entry = fs::entry_below(*root_, key);
            node.kind = entry.kind;
            node.target = std::move(entry.target);
        }
        return nodes_.emplace(std::move(key), std::move(node)).first->second;
    }

    const fs::DirFd* root_;
    std::map<std::string, Node> nodes_;
};

// Reads the archive through to its end.
void read_through(const fs::DirFd& file) {
    Reader reader(file);
    while (reader.next() != nullptr) {
    }
}

// What the check of an archive hands to its writing.
struct Plan {
    std::vector<std::string> regular;  // names of the regular-file members, in order
    // The target of each hard link, resolved to a path without links, in order;
    // empty `target` with `itself`: a link to its own name, which changes nothing.
    struct HardLink {
        std::vector<std::string> target;
        bool itself;
    };
    std::vector<HardLink> hard;
    // Every member with the data of the regular files, when the check could
    // hold them all (`held`): then the archive is not read a second time.
    struct Member {
        std::string name;
        mode_t type;
        bool hard;            // a hard link: its target is in `hard`
        std::string symlink;  // a symbolic link's target
        bool size_set;
        la_int64_t size;
        std::string data;     // the data blocks one after another
        std::vector<std::pair<off_t, std::size_t>> blocks;  // offset in the file, size
    };
    bool held = false;
    std::vector<Member> members;
};

bool is_regular(archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

std::string name_of(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    return raw != nullptr ? raw : "";
}

// What the writing needs of a member, without its data.
Plan::Member describe(archive_entry* entry) {
    const char* symlink = archive_entry_symlink(entry);
    return Plan::Member{name_of(entry),
                        archive_entry_filetype(entry),
                        archive_entry_hardlink(entry) != nullptr,
                        symlink != nullptr ? symlink : "",
                        archive_entry_size_is_set(entry) != 0,
                        archive_entry_size(entry),
                        {},
                        {}};
}

// The rule for one member, the tree as the members before it leave it.
void check_member(archive_entry* entry, Tree& tree, Plan& plan) {
    std::string name = name_of(entry);
    if (absolute_or_drive(name)) throw ArchiveError{ArchiveError::AbsolutePath, "", name};
    if (climbs(name)) throw ArchiveError{ArchiveError::Outside, "", name, "", name};
    std::vector<std::string> parts = fs::components(name);
    const char* hard = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hard == nullptr && type == AE_IFDIR) {
        std::vector<std::string> where;
        if (!tree.resolve(where, name, true)) {
            throw ArchiveError{ArchiveError::Outside, "", name, "", name};
        }
        tree.make_directories(where);
        return;
    }
    if (hard == nullptr && type != AE_IFREG && type != AE_IFLNK) return;  // skipped
    if (parts.empty()) throw fs::FsError{EISDIR, name};

    std::vector<std::string> place;
    if (!tree.resolve(place, fs::joined(parts, parts.size() - 1), true)) {
        throw ArchiveError{ArchiveError::Outside, "", name, "", name};
    }
    tree.make_directories(place);
    std::vector<std::string> from = place;  // a symbolic link's target starts here
    place.push_back(parts.back());

    bool symbolic = hard == nullptr && type == AE_IFLNK;
    if (hard == nullptr && !symbolic) {
        plan.regular.push_back(name);
        tree.put(place, fs::Entry::Other);
        return;
    }
    const char* raw = hard != nullptr ? hard : archive_entry_symlink(entry);
    std::string target = raw != nullptr ? raw : "";
    if (target.empty()) throw ArchiveError{ArchiveError::LinkOutside, "", name, target, target};
    if (absolute_or_drive(target)) throw ArchiveError{ArchiveError::AbsoluteLink, "", name, target};
    if (!symbolic) from.clear();  // a hard link's target is named from the top
    if (!tree.resolve(from, target, true)) {
        throw ArchiveError{ArchiveError::LinkOutside, "", name, target, target};
    }
    if (symbolic) {
        tree.put(place, fs::Entry::Link, target);
    } else {
        bool itself = from == place;
        plan.hard.push_back({std::move(from), itself});
        tree.put(place, fs::Entry::Other);
    }
}

// Adds the current member to those the check holds, with its data if it is
// a regular file; false once the data held would pass kHeldData (what a
// member declares does not bound what a sparse one brings).
bool hold(Reader& reader, archive_entry* entry, Plan& plan, unsigned long long& held) {
    plan.members.push_back(describe(entry));
    if (!is_regular(entry)) return true;
    Plan::Member& member = plan.members.back();
    if (member.size > 0) member.data.reserve(static_cast<std::size_t>(member.size));
    bool fits = true;
    reader.read_data([&](const char* block, std::size_t size, off_t offset) {
        if (!fits || size > kHeldData - held) {
            fits = false;  // the rest is read through and dropped
            return;
        }
        held += size;
        member.data.append(block, size);
        auto& blocks = member.blocks;
        if (!blocks.empty() && blocks.back().first + static_cast<off_t>(blocks.back().second) ==
                                   offset) {
            blocks.back().second += size;  // one write for what follows on without a hole
        } else {
            blocks.emplace_back(offset, size);
        }
    });
    return fits;
}

// Reads the whole archive and checks it against the rule and the free space;
// with `keep`, holds its members for the writing while their declared sizes
// and their data stay within kHeldData.
Plan check_archive(const fs::DirFd& file, const fs::DirFd* dest, unsigned long long space,
                   bool keep) {
    Reader reader(file);
    Tree tree(dest);
    Plan plan;
    plan.held = keep;
    unsigned long long total = 0;
    unsigned long long held = 0;
    while (archive_entry* entry = reader.next()) {
        check_member(entry, tree, plan);
        if (is_regular(entry)) {
            la_int64_t size = archive_entry_size(entry);
            unsigned long long bytes = size > 0 ? static_cast<unsigned long long>(size) : 0;
            total = bytes > ULLONG_MAX - total ? ULLONG_MAX : total + bytes;
            // Refused at once: a bomb is not read to its end.
            if (total > space) throw fs::FsError{ENOSPC, file.path()};
        }
        if (plan.held && (total > kHeldData || !hold(reader, entry, plan, held))) {
            plan.held = false;  // too much to hold: written from a second read
            std::vector<Plan::Member>().swap(plan.members);
        }
    }
    return plan;
}

// Writes the blocks `read(take)` hands over to `fd` at their offsets, so the
// holes of a sparse member stay holes; the end of what was written.
template <typename Read>
off_t write_blocks(int fd, const std::string& path, Read read) {
    off_t end = 0;
    read([&](const char* block, std::size_t size, off_t offset) {
        fs::write_at(fd, block, size, offset, path);
        if (offset + static_cast<off_t>(size) > end) end = offset + static_cast<off_t>(size);
    });
    return end;
}

// Writes one member below `dest`; `write_data(fd, path)` writes a regular
// file's data and returns its end.
template <typename WriteData>
void write_member(const Plan::Member& member, const fs::DirFd& dest, const Plan& plan,
                  std::size_t& hard_links, WriteData write_data) {
    const std::string& name = member.name;
    if (!member.hard && member.type == AE_IFDIR) {
        dest.make_directories(name);
        return;
    }
    if (!member.hard && member.type != AE_IFREG && member.type != AE_IFLNK) {
        return;  // device, FIFO, socket
    }
    fs::Place place = fs::place_below(dest, name, true);

    if (member.hard) {
        if (hard_links >= plan.hard.size()) {
            throw ArchiveError{ArchiveError::Read, "the archive changed while read: " + name};
        }
        const Plan::HardLink& link = plan.hard[hard_links++];
        if (link.itself) return;
        fs::Place from = fs::place_below(dest, fs::joined(link.target, link.target.size()), false);
        fs::clear(place);
        if (::linkat(from.parent.get(), from.leaf.c_str(), place.parent.get(), place.leaf.c_str(),
                     0) != 0) {
            throw fs::FsError{errno, place.path};
        }
    } else if (member.type == AE_IFLNK) {
        fs::clear(place);
        if (::symlinkat(member.symlink.c_str(), place.parent.get(), place.leaf.c_str()) != 0) {
            throw fs::FsError{errno, place.path};
        }
    } else {
        fs::clear(place);  // a link or file there is replaced, never written through
        int fd = ::openat(place.parent.get(), place.leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) throw fs::FsError{errno, place.path};
        fs::DirFd file(fd, place.path);
        try {
            off_t end = write_data(fd, place.path);
            if (member.size_set && member.size > end && ::ftruncate(fd, member.size) != 0) {
                throw fs::FsError{errno, place.path};  // a hole at the end
            }
            if (file.close() != 0) throw fs::FsError{errno, place.path};
        } catch (...) {
            file.close();
            ::unlinkat(place.parent.get(), place.leaf.c_str(), 0);  // no partial file stays
            throw;
        }
    }
}

// Writes the members the check held, their data from memory.
void write_held(const Plan& plan, const fs::DirFd& dest) {
    std::size_t hard_links = 0;
    for (const Plan::Member& member : plan.members) {
        write_member(member, dest, plan, hard_links, [&](int fd, const std::string& path) {
            return write_blocks(fd, path, [&](auto take) {
                std::size_t at = 0;
                for (const auto& [offset, size] : member.blocks) {
                    take(member.data.data() + at, size, offset);
                    at += size;
                }
            });
        });
    }
}

// Writes the members of a second read of the archive.
void write_read(const fs::DirFd& archive, const Plan& plan, const fs::DirFd& dest) {
    Reader reader(archive);
    std::size_t hard_links = 0;
    while (archive_entry* entry = reader.next()) {
        write_member(describe(entry), dest, plan, hard_links, [&](int fd, const std::string& path) {
            return write_blocks(fd, path, [&](auto take) { reader.read_data(take); });
        });
    }
}

// Unpacks the archive `file` below `root` into the directory `subdirs`
// below it: checked whole first, then written. Returns the names of the
// regular-file members.
std::vector<std::string> extract_unlocked(const fs::DirFd& root, const std::string& file,
                                          const std::vector<std::string>& subdirs) {
    fs::DirFd archive = root.open_beneath(file, O_RDONLY);
    std::string dest_name = fs::joined(subdirs, subdirs.size());
    fs::DirFd dest;
    try {
        dest = root.open_beneath(dest_name, O_PATH | O_DIRECTORY);
    } catch (const fs::FsError& failure) {
        if (failure.error != ENOENT) {  // missing: made once the check passed
            read_through(archive);      // an unreadable archive fails first
            throw;
        }
    }
    bool exists = dest.get() >= 0;
    const fs::DirFd* existing = exists ? &dest : nullptr;
    unsigned long long space = fs::free_space(exists ? dest : root);
    Plan plan;
    try {
        plan = check_archive(archive, existing, space, true);
    } catch (const ArchiveError& error) {
        // Reading the data can fail otherwise than skipping it (a plain tar
        // cut short in a member's data: another message): checked again
        // without holding, the archive fails, or passes, as it always did.
        if (error.kind != ArchiveError::Read) throw;
        plan = check_archive(archive, existing, space, false);
    }
    if (!exists) dest = root.make_directories(dest_name);
    if (plan.held) {
        write_held(plan, dest);
    } else {
        write_read(archive, plan, dest);
    }
    return std::move(plan.regular);
}

py::object tar_info(const ArchiveError& error) {
    py::object info = py::module_::import("tarfile").attr("TarInfo")(fs::decode(error.name));
    info.attr("linkname") = fs::decode(error.link);
    return info;
}

// Raises tarfile's refusal `name` made from `args`. Interpreters before
// 3.11.4 have no such classes: they get tarfile.ExtractError with the text the
// refusal would carry, instead of an AttributeError.
[[noreturn]] void raise_refusal(const char* name, const py::tuple& args) {
    py::module_ tarfile = py::module_::import("tarfile");
    if (py::hasattr(tarfile, name)) raise_instance(tarfile.attr(name)(*args));
    py::str member = py::repr(args[0].attr("name"));
    std::string text;
    if (std::string_view(name) == "AbsolutePathError") {
        text = "member " + std::string(member) + " has an absolute path";
    } else if (std::string_view(name) == "AbsoluteLinkError") {
        text = std::string(member) + " is a link to an absolute path";
    } else {
        bool link = std::string_view(name) == "LinkOutsideDestinationError";
        text = std::string(member) + (link ? " would link to " : " would be extracted to ") +
               std::string(py::repr(args[1])) + ", which is outside the destination";
    }
    raise_instance(tarfile.attr("ExtractError")(text));
}

[[noreturn]] void raise_archive_error(const ArchiveError& error) {
    switch (error.kind) {
        case ArchiveError::Read:
            raise_python("tarfile", "ReadError", py::make_tuple(fs::decode(error.message)));
        case ArchiveError::AbsolutePath:
            raise_refusal("AbsolutePathError", py::make_tuple(tar_info(error)));
        case ArchiveError::AbsoluteLink:
            raise_refusal("AbsoluteLinkError", py::make_tuple(tar_info(error)));
        case ArchiveError::Outside:
            raise_refusal("OutsideDestinationError",
                          py::make_tuple(tar_info(error), fs::decode(error.path)));
        case ArchiveError::LinkOutside:
            break;
    }
    raise_refusal("LinkOutsideDestinationError",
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

void extract(const fs::DirFd& root, const std::string& file,
             const std::vector<std::string>& subdirs) {
    unlocked([&] { extract_unlocked(root, file, subdirs); });
}

void create_data(const py::object& path, const py::object& fname) {
    concat({path, py::str("/"), fname});  // the TypeError of path + "/" + fname
    std::string base = fs::encode(path);
    std::string outer = fs::encode(fname);
    fs::DirFd root = unlocked([&] { return fs::DirFd::open(base); });
    for (const std::string& name : unlocked([&] { return extract_unlocked(root, outer, {}); })) {
        std::size_t first = name.find('/');
        if (first == std::string::npos) {
            // Opened and read before its name is split.
            unlocked([&] { read_through(root.open_beneath(name, O_RDONLY)); });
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
        unlocked([&] {
            extract_unlocked(root, name, target);  // checks the whole archive before it writes
            fs::remove_below(root, name);
        });
    }
}

}  // namespace toolkit::tar
