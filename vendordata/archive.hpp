// Tar archives of the minute-data cache (plain, gzip, bzip2 or xz, told from
// the content, decoded by libarchive itself) unpacked, and `_CreateData`,
// which unpacks a kind archive and the archives nested in it. The reading is
// in archive_reader, the check in archive_check with the rule in
// extraction_rule, the writing in archive_writer, the errors in
// archive_error.
//
// Extraction rule, decided on the real tree before anything of an archive is
// written: the tree below the cache directory as it is on disk, with the
// members before each one laid over it. The whole archive is refused
// (tarfile's AbsolutePathError, OutsideDestinationError, AbsoluteLinkError or
// LinkOutsideDestinationError) when a member's name is absolute or carries a
// drive, when a part of it (between "/" or "\") is "..", when the directory
// it lands in, reached through the links on the way, lies outside the
// directory extracted into; when a link's target is empty, absolute, or,
// resolved through the links on disk and those of the archive (a symbolic
// link from the member's directory, a hard link from the top), lies outside
// it; or when it would leave a link in the cache that leads out of the cache,
// then or after a later archive (see extraction_rule.cpp). It is refused with
// OSError ENAMETOOLONG when a name or link target is a whole path long, ELOOP
// when resolving its names takes far more steps than their length, ENOSPC
// when its members' declared sizes together exceed the free space of the
// file system, and tarfile's ReadError when a member brings data past its
// declared size.
//
// An archive is inflated once when its regular members declare, and bring,
// at most 64 MiB of data together: the check holds them in memory and they
// are written from there. A larger one is checked, then read again to be
// written. Either way nothing of it is written before the whole was checked.
//
// Every path is then opened below the directory by the kernel (see
// file_system.hpp), so nothing lands outside it whatever the disk holds; a
// member replaces what lies at its own name and never follows it. Holes of
// sparse members stay holes, and a file whose writing fails is removed.
// Members that are neither files, directories nor links (devices, FIFOs) are
// skipped; an archive to read that is not a regular file is refused as
// tarfile refuses a special member (SpecialFileError), never waited on.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vendordata/file_system.hpp"

namespace toolkit::tar {

namespace py = pybind11;

// An archive whose regular members together declare, and bring, at most this
// much data is inflated once: the check holds the members' data in memory and
// the writing takes it from there. A larger one is read twice, checked and
// then written. So one unpacking never holds more than 64 MiB, whatever the
// archive claims, a small part of any machine's memory, while the archives of
// the cache (a day's minute files, a kind archive of some days of them) lie
// well below it.
inline constexpr unsigned long long kHeldData = 64ULL << 20;

// _CreateData(path, fname): unpacks path + "/" + fname into `path`, then each
// regular-file member, itself a tar archive, into path + "/" + the first two
// parts of its name, and deletes it. Nothing is read or written outside
// `path`.
// `held` bounds the data held in memory (kHeldData; the fuzzing harness sets
// it low to compare both ways of writing).
void create_data(const py::object& path, const py::object& fname,
                 unsigned long long held = kHeldData);

// One archive of those: `file` below `root` unpacked into the directory
// `subdirs` below it (made when missing), under the rule above, without
// the nesting; raises what _CreateData raises for it.
void extract(const fs::NamedFd& root, const std::string& file,
             const std::vector<std::string>& subdirs, unsigned long long held = kHeldData);

}  // namespace toolkit::tar
