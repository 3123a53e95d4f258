#include "vendordata/archive.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "vendordata/archive_check.hpp"
#include "vendordata/archive_error.hpp"
#include "vendordata/archive_reader.hpp"
#include "vendordata/archive_writer.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::tar {

namespace {

// Unpacks the archive `file` below `root` into the directory `subdirs`
// below it: checked whole first, then written. Returns the names of the
// regular-file members.
std::vector<std::string> extract_unlocked(const fs::NamedFd& root, const std::string& file,
                                          const std::vector<std::string>& subdirs,
                                          unsigned long long held) {
    fs::NamedFd archive = open_archive(root, file);
    std::string dest_name = fs::joined(subdirs, subdirs.size());
    fs::NamedFd dest;
    try {
        dest = root.open_beneath(dest_name, O_PATH | O_DIRECTORY);
    } catch (const fs::FsError& failure) {
        if (failure.error != ENOENT) {  // missing: made once the check passed
            read_through(archive);      // an unreadable archive fails first
            throw;
        }
    }
    bool exists = dest.get() >= 0;
    unsigned long long space = fs::free_space(exists ? dest : root);
    Plan plan = check_archive(archive, root, dest_name, space, held);
    if (!exists) dest = root.make_directories(dest_name);
    if (plan.held) {
        write_held(plan, dest);
    } else {
        write_read(archive, plan, dest);
    }
    return std::move(plan.regular);
}

}  // namespace

void extract(const fs::NamedFd& root, const std::string& file,
             const std::vector<std::string>& subdirs, unsigned long long held) {
    unlocked([&] { extract_unlocked(root, file, subdirs, held); });
}

void create_data(const py::object& path, const py::object& fname, unsigned long long held) {
    concat({path, py::str("/"), fname});  // the TypeError of path + "/" + fname
    std::string base = fs::encode(path);
    std::string outer = fs::encode(fname);
    fs::NamedFd root = unlocked([&] { return fs::NamedFd::open(base); });
    for (const std::string& name : unlocked([&] { return extract_unlocked(root, outer, {}, held); })) {
        std::size_t first = name.find('/');
        if (first == std::string::npos) {
            // Opened and read before its name is split.
            unlocked([&] { read_through(open_archive(root, name)); });
            raise_builtin(PyExc_IndexError, "list index out of range");
        }
        std::size_t second = name.find('/', first + 1);
        // path + "/" + first + "/" + second: empty and "." parts name no directory.
        std::vector<std::string> target;
        for (std::string part : {name.substr(0, first),
                                 name.substr(first + 1, second == std::string::npos
                                                            ? std::string::npos
                                                            : second - first - 1)}) {
            if (!part.empty() && part != ".") target.push_back(part);
        }
        unlocked([&] {
            extract_unlocked(root, name, target, held);  // checks the whole archive before it writes
            fs::remove_below(root, name);
        });
    }
}

}  // namespace toolkit::tar
