// The writing of an archive that passed its check, below the directory it
// is extracted into: every path opened beneath it by the kernel, a member
// replacing what lies at its name, never following it.
#pragma once

#include "vendordata/archive_plan.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::tar {

// Writes the members the check held, their data from memory.
void write_held(const Plan& plan, const fs::NamedFd& dest);

// Writes the members of a second read of the archive.
void write_read(const fs::NamedFd& archive, const Plan& plan, const fs::NamedFd& dest);

}  // namespace toolkit::tar
