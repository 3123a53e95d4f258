// The check of an archive before anything of it is written: the whole read,
// data included, every member tested against the extraction rule, the
// declared sizes against the free space and the data against the declared
// sizes; the members held in memory for the writing when they fit.
#pragma once

#include <string_view>

#include "vendordata/archive_plan.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::tar {

// Reads the whole archive, its data too, and checks it against the rule and
// the free space; holds its members for the writing while their declared
// sizes and their data stay within `limit` bytes.
Plan check_archive(const fs::NamedFd& file, const fs::NamedFd& root, std::string_view dest,
                   unsigned long long space, unsigned long long limit);

}  // namespace toolkit::tar
