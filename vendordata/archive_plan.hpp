// What the check of an archive hands to its writing.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace toolkit::tar {

// The check and the writing run the signal handlers after this many members,
// so that Ctrl-C ends a long archive between two members (never inside one).
inline constexpr std::size_t kSignalsEvery = 1024;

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

// What the writing needs of a member, without its data.
Plan::Member describe(archive_entry* entry);

}  // namespace toolkit::tar
