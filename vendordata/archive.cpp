#include "vendordata/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <deque>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "vendordata/file_system.hpp"
#include "vendordata/link_walk.hpp"

namespace toolkit::tar {

namespace {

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
    // Read: the reader failed; Malformed: the archive contradicts itself.
    enum Kind { Read, Malformed, AbsolutePath, Outside, AbsoluteLink, LinkOutside, Special };
    ArchiveError(Kind why, std::string text, std::string member = {}, std::string target = {},
                 std::string leads_to = {})
        : kind(why), message(std::move(text)), name(std::move(member)), link(std::move(target)),
          path(std::move(leads_to)) {}

    Kind kind;
    std::string message;  // Read, Malformed: the message
    std::string name;     // the member
    std::string link;     // its link target
    std::string path;     // Outside, LinkOutside: where it would lead
};

// Frees an archive reader.
struct ReaderFree {
    void operator()(struct archive* handle) const { archive_read_free(handle); }
};

// The compression filters this libarchive decodes itself, found once. One it
// would hand to an outside program (it answers ARCHIVE_WARN) or lacks is never
// given to a reader.
struct BuiltIn {
    bool gzip = false;
    bool bzip2 = false;
    bool xz = false;
};

const BuiltIn& built_in_filters() {
    static const BuiltIn filters = [] {
        BuiltIn found;
        std::unique_ptr<struct archive, ReaderFree> probe(archive_read_new());
        if (probe != nullptr) {
            found.gzip = archive_read_support_filter_gzip(probe.get()) == ARCHIVE_OK;
            found.bzip2 = archive_read_support_filter_bzip2(probe.get()) == ARCHIVE_OK;
            found.xz = archive_read_support_filter_xz(probe.get()) == ARCHIVE_OK;
        }
        return found;
    }();
    return filters;
}

// One pass of an archive reader over an open file, from its start; the
// descriptor stays the caller's.
class Reader {
public:
    explicit Reader(const fs::NamedFd& file) : file_(file.path()) {
        if (::lseek(file.get(), 0, SEEK_SET) < 0) throw fs::FsError{errno, file_};
        handle_.reset(archive_read_new());
        if (handle_ == nullptr) throw ArchiveError{ArchiveError::Read, "out of memory"};
        if (archive_read_support_format_tar(handle_.get()) != ARCHIVE_OK) fail();
        // Only the filters libarchive has built in: an archive in another
        // compression fails as unreadable.
        const BuiltIn& built_in = built_in_filters();
        if ((built_in.gzip && archive_read_support_filter_gzip(handle_.get()) != ARCHIVE_OK) ||
            (built_in.bzip2 && archive_read_support_filter_bzip2(handle_.get()) != ARCHIVE_OK) ||
            (built_in.xz && archive_read_support_filter_xz(handle_.get()) != ARCHIVE_OK)) {
            fail();
        }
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

// The tree below the cache directory as the archive will leave it: what lies
// on disk, read as it is needed, with what the members checked so far make
// laid over it. A tree of names, one node per part: a path costs a lookup
// per part, however deep it lies.
//
// No link leads out of the cache, after any archive and any sequence of
// them, and at every moment while one is written. A path can leave the cache
// only through a ".." step (absolute link targets and ".." in member names
// are refused), and ".." steps come only from link targets. A link whose
// ".." parts all lead its target and are no more than the directories above
// the link below the cache cannot rise above it, whatever else changes: it
// is left alone. Any other link with a ".." (a "winding" link) is resolved
// step by step, from the top of the cache, when it is made, and every name
// that resolution went through is pinned: a later member that changes what
// lies at a pinned name (a link made or replaced there, a directory
// replaced) refuses the archive. So each winding link keeps the resolution
// that was checked, in the finished tree and in every state between. The
// links on disk are found by one walk of the cache the first time a member
// would change a name that way (an archive of files and directories never
// does, so it costs nothing), and the winding ones among them are pinned the
// same way; one that already leads out was not made so by an archive and
// stays as it is. Names that lie nowhere count as directories with nothing
// below, so a resolution goes on where the kernel's would fail: it is never
// more permissive than the kernel's.
class Tree {
    struct Pin {  // a winding link: as errors name it, and its target
        std::string member;
        std::string target;
    };

public:
    struct Node {
        fs::Entry::Kind kind = fs::Entry::Missing;
        std::string target;         // Link: its target
        Node* parent = nullptr;
        std::string name;
        bool on_disk = false;       // a directory on disk the archive left: its entries are read
        const Pin* pinned = nullptr;  // the winding link whose resolution went through it
        std::map<std::string, Node*, std::less<>> children;  // held by the tree's `nodes_`
    };
    // The nodes from the top of the cache down to a place; the names on the way
    // hold no link.
    using Path = std::vector<Node*>;

    // The tree below `root`, the archive extracted into its directory
    // `dest` (reached through links, which must stay below `root`).
    Tree(const fs::NamedFd& root, std::string_view dest) : root_(root) {
        top_.kind = fs::Entry::Directory;
        top_.on_disk = true;
        destination_.push_back(&top_);
        if (walk(destination_, dest, true, 1, nullptr) != 0) {
            throw fs::FsError{EXDEV, root.shown(dest)};
        }
        make_directories(destination_);
    }

    const Path& destination() const { return destination_; }

    // Allows the steps that resolving `bytes` of names and targets may take,
    // for the member `member`. A resolution walks every link on its way, up
    // to kMaxLinks of them, each up to a whole path long: past the allowance
    // the archive is refused (ELOOP), so the check's time stays in
    // proportion to the bytes of the archive's names.
    void allow(std::size_t bytes, const std::string& member) {
        allowed_ += kStepsPerByte * (bytes + 1);
        member_ = member;
    }

    // Resolves `target` from `at` in place, as the kernel would, through the
    // links on disk and those made before; a link at the end too when
    // `follow_last`. False when it leads above the destination, through an
    // absolute link, or through too many links.
    bool resolve(Path& at, std::string_view target, bool follow_last) {
        return walk(at, target, follow_last, destination_.size(), nullptr) == 0;
    }

    // The names of `at` below the destination.
    std::vector<std::string> below_destination(const Path& at) const {
        std::vector<std::string> parts;
        for (std::size_t i = destination_.size(); i < at.size(); ++i) parts.push_back(at[i]->name);
        return parts;
    }

    // The node of the name `part` in the directory `parent`.
    Node* child(Node* parent, const std::string& part) {
        auto found = parent->children.find(part);
        if (found != parent->children.end()) return found->second;
        Node* node = &nodes_.emplace_back();
        node->parent = parent;
        node->name = part;
        if (parent->on_disk) {
            fs::Entry entry = on_disk(parent, part);
            node->kind = entry.kind;
            node->target = std::move(entry.target);
            node->on_disk = entry.kind == fs::Entry::Directory;
        }
        parent->children.emplace(part, node);
        return node;
    }

    // A member put at `node` (never followed: it replaces what lies there).
    void put(Node* node, fs::Entry::Kind kind, std::string target = {}) {
        if (node->kind == fs::Entry::Link || kind == fs::Entry::Link ||
            (node->kind == fs::Entry::Directory && kind != fs::Entry::Directory)) {
            pin_links_on_disk();  // before anything on disk is laid over
            if (node->pinned != nullptr && !refusal_) {
                // Named by the link that could then lead out.
                const Pin& by = *node->pinned;
                refusal_ = ArchiveError{ArchiveError::LinkOutside, "", by.member, by.target,
                                        by.target};
            }
            node->children.clear();  // what lay below is gone
            cached_ = nullptr;
        }
        node->kind = kind;
        node->target = std::move(target);
        node->on_disk = false;
    }

    // The directories of `at` below the destination, made where missing.
    void make_directories(const Path& at) {
        for (Node* node : at) {
            if (node->kind == fs::Entry::Missing) node->kind = fs::Entry::Directory;
        }
    }

    // A symbolic link just put in the directory `at` (its leaf `member`):
    // a winding one is resolved from the top and what it went through pinned.
    void check_link(const Path& at, const std::string& target, const std::string& member) {
        if (!winding(at.size() - 1, target)) return;
        pins_.push_back({member, target});
        Path from = at;
        if (pin(from, target, &pins_.back()) == EXDEV && !refusal_) {
            refusal_ = ArchiveError{ArchiveError::LinkOutside, "", member, target, target};
        }
    }

    // The first refusal found by pinning, raised once the archive was read
    // through (the refusals of single members come first).
    const std::optional<ArchiveError>& refusal() const { return refusal_; }

private:
    // Walks `target` from `at`; ".." may not rise above `floor` nodes, and
    // with `pin` every node met is pinned. An errno, or 0.
    int walk(Path& at, std::string_view target, bool follow_last, std::size_t floor,
             const Pin* pin) {
        struct Cursor {
            Tree& tree;
            Path& at;
            std::size_t floor;
            bool follow_last;
            const Pin* pin;

            bool up() {
                if (at.size() <= floor) return false;
                at.pop_back();
                return true;
            }
            fs::Step enter(const std::string& part, bool last, std::string& link) {
                tree.step(1);
                Node* node = tree.child(at.back(), part);
                if (pin != nullptr && node->pinned == nullptr) node->pinned = pin;
                if (node->kind == fs::Entry::Link && (!last || follow_last)) {
                    tree.step(node->target.size());  // its parts are walked next
                    link = node->target;
                    return fs::Step::Link;
                }
                at.push_back(node);
                return fs::Step::Entered;
            }
        } cursor{*this, at, floor, follow_last, pin};
        return fs::walk_links(cursor, target);
    }

    // Counts `steps` of resolution against the allowance.
    void step(std::size_t steps) {
        steps_ += steps;
        if (steps_ > allowed_) throw fs::FsError{ELOOP, member_};
    }

    // Pins the directories of `at` and what resolving `target` from there meets.
    int pin(Path& at, const std::string& target, const Pin* by) {
        for (Node* node : at) {
            if (node->pinned == nullptr) node->pinned = by;
        }
        return walk(at, target, true, 1, by);
    }

    // Whether a link `depth` directories below the top with `target` may rise
    // above the top once other names change: a ".." after another part, or
    // more leading ".." than `depth`.
    static bool winding(std::size_t depth, std::string_view target) {
        std::size_t leading = 0;
        bool other = false;
        for (const std::string& part : fs::components(target)) {
            if (part != "..") {
                other = true;
            } else if (other || ++leading > depth) {
                return true;
            }
        }
        return false;
    }

    // Finds the links on disk, once, and pins the winding ones that stay inside.
    void pin_links_on_disk() {
        if (walked_) return;
        walked_ = true;
        for (fs::FoundLink& link : fs::links_below(root_)) {
            Path at{&top_};
            for (std::size_t i = 0; i + 1 < link.parts.size(); ++i) {
                at.push_back(child(at.back(), link.parts[i]));
            }
            if (!winding(at.size() - 1, link.target)) continue;
            allowed_ += 2 * kStepsPerByte * (link.target.size() + 1);
            Path probe = at;
            if (walk(probe, link.target, true, 1, nullptr) == EXDEV) continue;  // out already
            pins_.push_back({fs::joined(link.parts, link.parts.size()), std::move(link.target)});
            pin(at, pins_.back().target, &pins_.back());
        }
    }

    // What lies at `part` in the directory `parent` on disk.
    fs::Entry on_disk(Node* parent, const std::string& part) {
        if (cached_ != parent) {
            std::vector<std::string> parts;
            for (Node* node = parent; node != &top_; node = node->parent) parts.push_back(node->name);
            std::reverse(parts.begin(), parts.end());
            cached_ = nullptr;
            try {
                directory_ = root_.open_beneath(fs::joined(parts, parts.size()),
                                                O_PATH | O_DIRECTORY);
            } catch (const fs::FsError& failure) {
                if (failure.error == ENOENT || failure.error == ENOTDIR) return fs::Entry{};
                throw;
            }
            cached_ = parent;
        }
        return fs::entry_in(directory_.get(), part, directory_.shown(part));
    }

    // Steps of resolution allowed per byte of the names and targets read, and
    // at the start (the destination, the links on disk).
    static constexpr std::size_t kStepsPerByte = 16;
    static constexpr std::size_t kStepsAtStart = 1 << 20;

    const fs::NamedFd& root_;
    Node top_;
    std::deque<Node> nodes_;  // every node but the top, freed in one go however deep the tree
    std::size_t steps_ = 0;
    std::size_t allowed_ = kStepsAtStart;
    std::string member_;  // the member being checked, for errors
    Path destination_;
    std::deque<Pin> pins_;  // stable addresses: nodes point at them
    bool walked_ = false;
    std::optional<ArchiveError> refusal_;
    Node* cached_ = nullptr;   // the directory whose descriptor is open
    fs::NamedFd directory_;
};

// Reads the archive through to its end.
void read_through(const fs::NamedFd& file) {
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
    const char* hard = archive_entry_hardlink(entry);
    const char* raw_target = hard != nullptr ? hard : archive_entry_symlink(entry);
    std::string target = raw_target != nullptr ? raw_target : "";
    // Refused as read, before any of it is looked at: no path this long opens.
    if (name.size() >= PATH_MAX) throw fs::FsError{ENAMETOOLONG, name};
    if (target.size() >= PATH_MAX) throw fs::FsError{ENAMETOOLONG, target};
    tree.allow(name.size() + target.size(), name);
    if (absolute_or_drive(name)) throw ArchiveError{ArchiveError::AbsolutePath, "", name};
    if (climbs(name)) throw ArchiveError{ArchiveError::Outside, "", name, "", name};
    mode_t type = archive_entry_filetype(entry);
    if (hard == nullptr && type == AE_IFDIR) {
        Tree::Path where = tree.destination();
        if (!tree.resolve(where, name, true)) {
            throw ArchiveError{ArchiveError::Outside, "", name, "", name};
        }
        tree.make_directories(where);
        return;
    }
    if (hard == nullptr && type != AE_IFREG && type != AE_IFLNK) return;  // skipped
    std::vector<std::string> parts = fs::components(name);
    if (parts.empty()) throw fs::FsError{EISDIR, name};

    Tree::Path place = tree.destination();
    if (!tree.resolve(place, fs::joined(parts, parts.size() - 1), true)) {
        throw ArchiveError{ArchiveError::Outside, "", name, "", name};
    }
    tree.make_directories(place);
    Tree::Node* leaf = tree.child(place.back(), parts.back());

    bool symbolic = hard == nullptr && type == AE_IFLNK;
    if (hard == nullptr && !symbolic) {
        plan.regular.push_back(name);
        tree.put(leaf, fs::Entry::Other);
        return;
    }
    if (target.empty()) throw ArchiveError{ArchiveError::LinkOutside, "", name, target, target};
    if (absolute_or_drive(target)) throw ArchiveError{ArchiveError::AbsoluteLink, "", name, target};
    // A symbolic link's target starts from its directory, a hard link's from the top.
    Tree::Path from = symbolic ? place : tree.destination();
    if (!tree.resolve(from, target, true)) {
        throw ArchiveError{ArchiveError::LinkOutside, "", name, target, target};
    }
    if (symbolic) {
        tree.put(leaf, fs::Entry::Link, target);
        tree.check_link(place, target, name);
    } else {
        bool itself = from.back() == leaf;
        plan.hard.push_back({tree.below_destination(from), itself});
        tree.put(leaf, fs::Entry::Other);
    }
}

// Refuses a data block of the member `entry` that goes past the size the
// member declares: the free-space check counts declared sizes.
void within_size(archive_entry* entry, la_int64_t offset, std::size_t size) {
    la_int64_t declared = archive_entry_size(entry);
    if (offset < 0 || static_cast<unsigned long long>(offset) + size >
                          static_cast<unsigned long long>(declared > 0 ? declared : 0)) {
        throw ArchiveError{ArchiveError::Malformed, "member data past its declared size",
                           name_of(entry)};
    }
}

// Checks that the data of a regular member lies within its declared size,
// reading it through. Only reading tells: libarchive hands over the blocks
// of a sparse member whose map goes past its size, and then drops the map.
void check_data(Reader& reader, archive_entry* entry) {
    reader.read_data([&](const char*, std::size_t size, off_t at) { within_size(entry, at, size); });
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
        within_size(entry, offset, size);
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

// Too much to hold: the members are written from a second read.
void drop(Plan& plan) {
    plan.held = false;
    std::vector<Plan::Member>().swap(plan.members);
}

// Reads the whole archive, its data too, and checks it against the rule and
// the free space; holds its members for the writing while their declared
// sizes and their data stay within kHeldData.
Plan check_archive(const fs::NamedFd& file, const fs::NamedFd& root, std::string_view dest,
                   unsigned long long space) {
    Reader reader(file);
    Tree tree(root, dest);
    Plan plan;
    plan.held = true;
    unsigned long long total = 0;
    unsigned long long held = 0;
    for (std::size_t count = 1; archive_entry* entry = reader.next(); ++count) {
        if (count % 1024 == 0) fs::check_signals_unlocked();  // Ctrl-C ends a long check
        check_member(entry, tree, plan);
        if (is_regular(entry)) {
            // The declared size bounds what the member occupies: data past it
            // is refused.
            la_int64_t size = archive_entry_size(entry);
            unsigned long long bytes = size > 0 ? static_cast<unsigned long long>(size) : 0;
            total = bytes > ULLONG_MAX - total ? ULLONG_MAX : total + bytes;
            // Refused at once: a bomb is not read to its end.
            if (total > space) throw fs::FsError{ENOSPC, file.path()};
        }
        if (plan.held && total > kHeldData) drop(plan);
        if (plan.held) {
            if (!hold(reader, entry, plan, held)) drop(plan);
        } else if (is_regular(entry)) {
            check_data(reader, entry);
        }
    }
    if (tree.refusal()) throw *tree.refusal();
    return plan;
}

// Writes the blocks `read(take)` hands over to `fd` at their offsets, so the
// holes of a sparse member stay holes; the end of what was written.
template <typename Read>
off_t write_blocks(int fd, const Plan::Member& member, const std::string& path, Read read) {
    off_t end = 0;
    read([&](const char* block, std::size_t size, off_t offset) {
        // The check saw every block within the declared size; a reader that
        // now hands over another is refused all the same.
        if (offset < 0 || static_cast<unsigned long long>(offset) + size >
                              static_cast<unsigned long long>(member.size > 0 ? member.size : 0)) {
            throw ArchiveError{ArchiveError::Malformed, "member data past its declared size",
                               member.name};
        }
        fs::write_at(fd, block, size, offset, path);
        if (offset + static_cast<off_t>(size) > end) end = offset + static_cast<off_t>(size);
    });
    return end;
}

// Writes one member below `dest`; `write_data(fd, path)` writes a regular
// file's data and returns its end.
template <typename WriteData>
void write_member(const Plan::Member& member, const fs::NamedFd& dest, const Plan& plan,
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
        fs::NamedFd file(fd, place.path);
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
void write_held(const Plan& plan, const fs::NamedFd& dest) {
    std::size_t hard_links = 0;
    for (const Plan::Member& member : plan.members) {
        write_member(member, dest, plan, hard_links, [&](int fd, const std::string& path) {
            return write_blocks(fd, member, path, [&](auto take) {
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
void write_read(const fs::NamedFd& archive, const Plan& plan, const fs::NamedFd& dest) {
    Reader reader(archive);
    std::size_t hard_links = 0;
    while (archive_entry* entry = reader.next()) {
        Plan::Member member = describe(entry);
        write_member(member, dest, plan, hard_links, [&](int fd, const std::string& path) {
            return write_blocks(fd, member, path, [&](auto take) { reader.read_data(take); });
        });
    }
}

// The archive `file` below `root`, opened for reading: a special file (a
// FIFO) is refused as a special member is, and never waited on.
fs::NamedFd open_archive(const fs::NamedFd& root, const std::string& file) {
    bool regular = false;
    fs::NamedFd archive = fs::open_regular_beneath(root, file, regular);
    if (!regular) throw ArchiveError{ArchiveError::Special, "", file};
    return archive;
}

// Unpacks the archive `file` below `root` into the directory `subdirs`
// below it: checked whole first, then written. Returns the names of the
// regular-file members.
std::vector<std::string> extract_unlocked(const fs::NamedFd& root, const std::string& file,
                                          const std::vector<std::string>& subdirs) {
    fs::NamedFd archive = open_archive(root, file);
    std::string dest_name = fs::joined(subdirs, subdirs.size());
    fs::NamedFd dest;
    try {
        dest = root.open_beneath(dest_name, O_PATH | O_DIRECTORY);
    } catch (const fs::FsError& failure) {
        if (failure.error != ENOENT) {  // missing: made once the check passed
            read_through(archive);      // an unreadable archive fails first
            throw;
        }
    }
    bool exists = dest.get() >= 0;
    unsigned long long space = fs::free_space(exists ? dest : root);
    Plan plan = check_archive(archive, root, dest_name, space);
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
    } else if (std::string_view(name) == "SpecialFileError") {
        text = std::string(member) + " is a special file";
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
        case ArchiveError::Malformed:
            raise_python("tarfile", "ReadError",
                         py::make_tuple(fs::decode(error.message + ": " + error.name)));
        case ArchiveError::Special:
            raise_refusal("SpecialFileError", py::make_tuple(tar_info(error)));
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

void extract(const fs::NamedFd& root, const std::string& file,
             const std::vector<std::string>& subdirs) {
    unlocked([&] { extract_unlocked(root, file, subdirs); });
}

void create_data(const py::object& path, const py::object& fname) {
    concat({path, py::str("/"), fname});  // the TypeError of path + "/" + fname
    std::string base = fs::encode(path);
    std::string outer = fs::encode(fname);
    fs::NamedFd root = unlocked([&] { return fs::NamedFd::open(base); });
    for (const std::string& name : unlocked([&] { return extract_unlocked(root, outer, {}); })) {
        std::size_t first = name.find('/');
        if (first == std::string::npos) {
            // Opened and read before its name is split.
            unlocked([&] { read_through(open_archive(root, name)); });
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
