// The extraction rule of the minute-data archives, decided on the tree below
// the cache directory before anything of an archive is written (see
// archive.hpp for what it refuses).
#pragma once

#include <archive_entry.h>

#include <memory>
#include <string_view>

#include "vendordata/archive_plan.hpp"
#include "vendordata/file_system.hpp"

namespace toolkit::tar {

class Tree;

// The rule for the members of one archive, one after another, extracted
// into the directory `dest` below the cache directory `root`.
class Rule {
public:
    Rule(const fs::NamedFd& root, std::string_view dest);
    ~Rule();
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;

    // The next member, the tree as the members before it leave it: throws
    // its refusal, or notes in `plan` what its writing needs.
    void check(archive_entry* entry, Plan& plan);

    // Once every member was checked: throws the refusal that concerns the
    // archive as a whole (a link that could be made to lead out).
    void finish();

private:
    std::unique_ptr<Tree> tree_;
};

}  // namespace toolkit::tar
