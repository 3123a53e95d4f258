#include "vendordata/archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vendordata/archive_error.hpp"
#include "vendordata/archive_reader.hpp"

namespace toolkit::tar {

namespace {

// Writes the blocks `read(take)` hands over to `fd` at their offsets, so the
// holes of a sparse member stay holes; the end of what was written.
template <typename Read>
off_t write_blocks(int fd, const Plan::Member& member, const std::string& path, Read read) {
    off_t end = 0;
    read([&](const char* block, std::size_t size, off_t offset) {
        // The check saw every block within the declared size; a reader that
        // now hands over another is refused all the same.
        within_size(member.name.c_str(), member.size, offset, size);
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

}  // namespace

void write_held(const Plan& plan, const fs::NamedFd& dest) {
    std::size_t hard_links = 0;
    std::size_t count = 0;
    for (const Plan::Member& member : plan.members) {
        if (++count % kSignalsEvery == 0) fs::check_signals_unlocked();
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

void write_read(const fs::NamedFd& archive, const Plan& plan, const fs::NamedFd& dest) {
    Reader reader(archive);
    std::size_t hard_links = 0;
    for (std::size_t count = 1; archive_entry* entry = reader.next(); ++count) {
        if (count % kSignalsEvery == 0) fs::check_signals_unlocked();
        Plan::Member member = describe(entry);
        write_member(member, dest, plan, hard_links, [&](int fd, const std::string& path) {
            return write_blocks(fd, member, path, [&](auto take) { reader.read_data(take); });
        });
    }
}

}  // namespace toolkit::tar
