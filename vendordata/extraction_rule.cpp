#include "vendordata/extraction_rule.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vendordata/archive_error.hpp"
#include "vendordata/archive_reader.hpp"
#include "vendordata/link_walk.hpp"

namespace toolkit::tar {

namespace {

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

}  // namespace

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

Rule::Rule(const fs::NamedFd& root, std::string_view dest)
    : tree_(std::make_unique<Tree>(root, dest)) {}

Rule::~Rule() = default;

void Rule::finish() {
    if (tree_->refusal()) throw *tree_->refusal();
}

// The rule for one member, the tree as the members before it leave it.
void Rule::check(archive_entry* entry, Plan& plan) {
    Tree& tree = *tree_;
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

}  // namespace toolkit::tar
