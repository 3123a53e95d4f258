// The walk of a relative path one part at a time, as the kernel resolves it:
// ".." steps up, a symbolic link met on the way has its target walked in its
// place. The check of an archive walks its tree of names with it, and the
// file system walks the disk with it where the kernel cannot resolve a path
// beneath a directory itself.
#pragma once

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendordata/file_system.hpp"

namespace toolkit::fs {

// Links followed on one path before it fails with ELOOP, as the kernel's own.
constexpr int kMaxLinks = 40;

// What entering one part of a path found.
enum class Step {
    Entered,  // the walk stands in it now
    Link,     // a symbolic link to follow: its target is handed back
    Failed,   // errno says why
};

// Walks `path` through `at`, which offers
//     bool up();   // ".." : false when that leaves the top of the walk
//     Step enter(const std::string& part, bool last, std::string& target);
// Returns 0, or the errno the walk ends with: EXDEV for ".." above the top
// or an absolute link, ELOOP after kMaxLinks links, ENOENT for a link with
// an empty target, or what `enter` failed with.
template <typename Cursor>
int walk_links(Cursor& at, std::string_view path) {
    std::vector<std::string> parts = components(path);
    std::deque<std::string> pending(std::make_move_iterator(parts.begin()),
                                    std::make_move_iterator(parts.end()));
    int links = 0;
    std::string target;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (!at.up()) return EXDEV;
            continue;
        }
        switch (at.enter(part, pending.empty(), target)) {
            case Step::Entered:
                continue;
            case Step::Failed:
                return errno;
            case Step::Link:
                break;
        }
        if (++links > kMaxLinks) return ELOOP;
        if (target.empty()) return ENOENT;
        if (target[0] == '/') return EXDEV;
        std::vector<std::string> more = components(target);
        pending.insert(pending.begin(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
    }
    return 0;
}

}  // namespace toolkit::fs
