/*
 * Wraps libarchive's reading of a tar archive from a descriptor the caller keeps, one pass per
 * Reader. Any libarchive failure becomes an ArchiveError Read carrying libarchive's message and
 * the file's path. Helpers open an archive below a root and refuse anything that is not a regular
 * file, read an archive through to its end, bound member data by its declared size, and classify
 * members.
 */
#include "vendordata/archive_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace toolkit::tar {

namespace {

// The compression filters this libarchive decodes itself, found once. One it
// would hand to an outside program (it answers ARCHIVE_WARN) or lacks is never
// given to a reader.
struct BuiltIn {
    bool gzip = false;
    bool bzip2 = false;
    bool xz = false;
};

const BuiltIn& built_in_filters() {
    // The function-local static runs the probe on first use only, and ReaderFree frees the probe
    // reader when the lambda ends. If archive_read_new fails, all three flags stay false and
    // readers then accept only uncompressed tar.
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

}  // namespace

Reader::Reader(const fs::NamedFd& file) : file_(file.path()) {
    // Rewinds first, because the same descriptor is read by the check and again by write_read, and
    // each pass must start at byte 0.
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
    // Reads 64 KiB at a time; libarchive picks the compression from the first bytes, choosing only
    // among the filters enabled above.
    if (archive_read_open_fd(handle_.get(), file.get(), 64 * 1024) != ARCHIVE_OK) fail();
}

archive_entry* Reader::next() {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(handle_.get(), &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    // A header that comes with ARCHIVE_WARN is still handed over; ARCHIVE_FAILED and ARCHIVE_FATAL
    // throw.
    if (status < ARCHIVE_WARN) fail();
    return entry;
}

void Reader::fail() {
    const char* message = archive_error_string(handle_.get());
    throw ArchiveError{ArchiveError::Read,
                       (message != nullptr ? message : "cannot read the archive") +
                           std::string(": ") + file_};
}

void read_through(const fs::NamedFd& file) {
    Reader reader(file);
    while (reader.next() != nullptr) {
    }
}

fs::NamedFd open_archive(const fs::NamedFd& root, const std::string& file) {
    bool regular = false;
    fs::NamedFd archive = fs::open_regular_beneath(root, file, regular);
    // raise_archive_error turns this kind into tarfile's SpecialFileError naming `file`, the same
    // way a special member is refused.
    if (!regular) throw ArchiveError{ArchiveError::Special, "", file};
    return archive;
}

void within_size(const char* name, la_int64_t declared, off_t offset, std::size_t size) {
    // A negative offset fails outright, and an unset or negative declared size counts as 0. For
    // example, with a declared size of 100, an 8-byte block at offset 96 ends at 104 > 100 and is
    // refused.
    if (offset < 0 || static_cast<unsigned long long>(offset) + size >
                          static_cast<unsigned long long>(declared > 0 ? declared : 0)) {
        throw ArchiveError{ArchiveError::Malformed, "member data past its declared size",
                           name != nullptr ? name : ""};
    }
}

bool is_regular(archive_entry* entry) {
    // A hard link is excluded even when its type is AE_IFREG, so it adds nothing to the free-space
    // total or the held data.
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

std::string name_of(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    return raw != nullptr ? raw : "";
}

}  // namespace toolkit::tar
