// Tar archives of the minute-data cache (plain, gzip, bzip2 or xz, told from
// the content) read and unpacked with libarchive, and `_CreateData`, which
// unpacks a kind archive and the archives nested in it.
//
// Extraction rule: before anything of an archive is written, every member is
// checked, and the whole archive is refused (tarfile's AbsolutePathError,
// OutsideDestinationError, AbsoluteLinkError or LinkOutsideDestinationError)
// when a member's name is absolute or carries a drive, when a part of it
// (between "/" or "\") is "..", when it lies below a symbolic link of the
// same archive, or when a link's target is absolute or resolves outside the
// directory (a symbolic link from the member's place, a hard link from the
// directory). Members are then written without ever following a symbolic
// link below the directory. Members that are neither files, directories nor
// links (devices, FIFOs) are skipped.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace toolkit::archive {

namespace py = pybind11;

// Reads the archive at `file` whole and checks it against the rule; the
// names of its regular-file members, in archive order. Raises
// tarfile.ReadError when it is not a readable tar archive, OSError when it
// cannot be opened, and the refusal of the rule.
std::vector<std::string> check(const std::string& file);

// Checks the archive at `file`, then writes its members into the directory
// reached from `base` by `subdirs` (made when missing, never through a
// symbolic link); existing files are overwritten. Returns the names of the
// regular-file members.
std::vector<std::string> extract(const std::string& file, const std::string& base,
                                 const std::vector<std::string>& subdirs = {});

// _CreateData(path, fname): unpacks path + "/" + fname into `path`, then each
// regular-file member, itself a tar archive, into path + "/" + the first two
// parts of its name, and deletes it.
void create_data(const py::object& path, const py::object& fname);

}  // namespace toolkit::archive
