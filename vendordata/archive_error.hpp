// Why an archive cannot be unpacked: found without the interpreter lock as
// an ArchiveError, raised once the lock is held again as tarfile's error for
// it (ReadError, or a refusal of its extraction filters).
#pragma once

#include <string>
#include <utility>

#include "vendordata/file_system.hpp"

namespace toolkit::tar {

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

// Raises tarfile's error for `error`.
[[noreturn]] void raise_archive_error(const ArchiveError& error);

// Runs `work` without the interpreter lock and raises what it failed with.
template <typename Work>
auto unlocked(Work work) {
    try {
        return fs::unlocked(work);
    } catch (const ArchiveError& error) {
        raise_archive_error(error);
    }
}

}  // namespace toolkit::tar
