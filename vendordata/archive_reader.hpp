// Reading tar archives (plain, gzip, bzip2 or xz, told from the content)
// with libarchive, one pass at a time, and what the unpacking asks of their
// members.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "vendordata/archive_error.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::tar {

// Frees an archive reader.
struct ReaderFree {
    void operator()(struct archive* handle) const { archive_read_free(handle); }
};

// One pass of an archive reader over an open file, from its start; the
// descriptor stays the caller's.
class Reader {
public:
    explicit Reader(const fs::NamedFd& file);

    // The next member, or nullptr at the end of the archive.
    archive_entry* next();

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
    [[noreturn]] void fail();

    std::string file_;
    std::unique_ptr<struct archive, ReaderFree> handle_;
};

// Reads the archive through to its end.
void read_through(const fs::NamedFd& file);

// The archive `file` below `root`, opened for reading: a special file (a
// FIFO) is refused as a special member is, and never waited on.
fs::NamedFd open_archive(const fs::NamedFd& root, const std::string& file);

// Refuses a data block of the member `name` that goes past the `declared`
// size (the free-space check counts declared sizes): ArchiveError Malformed.
void within_size(const char* name, la_int64_t declared, off_t offset, std::size_t size);

// A regular-file member (not a hard link), and a member's name.
bool is_regular(archive_entry* entry);
std::string name_of(archive_entry* entry);

}  // namespace toolkit::tar
