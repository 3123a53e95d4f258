#include "vendordata/archive_check.hpp"

#include <climits>
#include <string>
#include <vector>

#include "vendordata/archive_error.hpp"
#include "vendordata/archive_reader.hpp"
#include "vendordata/extraction_rule.hpp"

namespace toolkit::tar {

namespace {

// Checks that the data of a regular member lies within its declared size,
// reading it through. Only reading tells: libarchive hands over the blocks
// of a sparse member whose map goes past its size, and then drops the map.
void check_data(Reader& reader, archive_entry* entry) {
    reader.read_data([&](const char*, std::size_t size, off_t at) {
        within_size(archive_entry_pathname(entry), archive_entry_size(entry), at, size);
    });
}

// Adds the current member to those the check holds, with its data if it is
// a regular file; false once the data held would pass `limit` (what a
// member declares does not bound what a sparse one brings).
bool hold(Reader& reader, archive_entry* entry, Plan& plan, unsigned long long& held,
          unsigned long long limit) {
    plan.members.push_back(describe(entry));
    if (!is_regular(entry)) return true;
    Plan::Member& member = plan.members.back();
    if (member.size > 0) member.data.reserve(static_cast<std::size_t>(member.size));
    bool fits = true;
    reader.read_data([&](const char* block, std::size_t size, off_t offset) {
        within_size(archive_entry_pathname(entry), archive_entry_size(entry), offset, size);
        if (!fits || size > limit - held) {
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

}  // namespace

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

// Reads the whole archive, its data too, and checks it against the rule and
// the free space; holds its members for the writing while their declared
// sizes and their data stay within `limit` bytes.
Plan check_archive(const fs::NamedFd& file, const fs::NamedFd& root, std::string_view dest,
                   unsigned long long space, unsigned long long limit) {
    Reader reader(file);
    Rule rule(root, dest);
    Plan plan;
    plan.held = true;
    unsigned long long total = 0;
    unsigned long long held = 0;
    for (std::size_t count = 1; archive_entry* entry = reader.next(); ++count) {
        if (count % kSignalsEvery == 0) fs::check_signals_unlocked();
        rule.check(entry, plan);
        if (is_regular(entry)) {
            // The declared size bounds what the member occupies: data past it
            // is refused.
            la_int64_t size = archive_entry_size(entry);
            unsigned long long bytes = size > 0 ? static_cast<unsigned long long>(size) : 0;
            total = bytes > ULLONG_MAX - total ? ULLONG_MAX : total + bytes;
            // Refused at once: a bomb is not read to its end.
            if (total > space) throw fs::FsError{ENOSPC, file.path()};
        }
        if (plan.held && total > limit) drop(plan);
        if (plan.held) {
            if (!hold(reader, entry, plan, held, limit)) drop(plan);
        } else if (is_regular(entry)) {
            check_data(reader, entry);
        }
    }
    rule.finish();
    return plan;
}

}  // namespace toolkit::tar
