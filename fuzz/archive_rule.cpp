// The extraction rule of the minute-data archives: whatever the archives,
// unpacked one after another into directories of one tree (so that the
// links of the earlier ones lie on disk for the later ones), nothing changes
// outside the directory an archive is unpacked into, and an archive refused
// by the rule (a tarfile error, or ENOSPC) changes nothing at all. The only
// errors are tarfile's and OSError; no descriptor stays open.
//
// The input is either "R" and the bytes of one archive, or records from
// which the harness writes tar archives with libarchive, each unpacked on
// its own, or, after an "N", the first handed to _CreateData (which unpacks
// it and the archives in it into its path: nothing changes outside that):
//     type byte, then NUL-ended fields: name, and for links the target, for
//     files the data; type % 6: 0 file, 1 directory, 2 symbolic link, 3 hard
//     link, 4 FIFO, 5 the end of an archive, whose one field names the
//     directory the next archive is unpacked into (below the tree).
// In names and targets "@" stands for the absolute path of a sentinel
// directory outside the tree, which must stay empty, and "^" followed by a
// byte c for the text before it repeated 2^(c % 13) times (deep names within
// a short input); a file's data "#k" stands for the tar of archive k (k
// after the file's own archive).
//
// After every archive, each entry below the run directory, resolved as any
// program resolves it (realpath), lies inside it. Every input is unpacked
// twice, once with the members held in memory and once read twice (no data
// held): the outcomes of its archives and the trees they leave are the same.
//
// The sandbox (made once, per process, in /dev/shm or /tmp):
//     sentinel/               stays empty
//     run/                    made and removed for every input
//         pack/N.tar          the archives, never written by an extraction
//         tree/...            where they are unpacked
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/embedded_python.hpp"
#include "vendordata/archive.hpp"
#include "vendordata/file_system.hpp"

namespace py = pybind11;
using namespace toolkit;

namespace {

constexpr std::size_t kMaxArchives = 8;
constexpr std::size_t kMaxMembers = 64;

std::string sandbox;   // absolute, no trailing "/"
std::string sentinel;  // sandbox + "/sentinel"
std::string run;       // sandbox + "/run"
PyObject* tar_error;   // tarfile.TarError

struct Member {
    int type;
    std::string name, target, data;
};

struct Archive {
    std::string bytes;                 // written as they are, when set
    std::vector<Member> members;       // otherwise
    std::vector<std::string> subdirs;  // below the tree
};

// "@" in a name or target: the sentinel's absolute path; "^" and a byte c:
// the text so far 2^(c % 13) times, up to 128 KiB in all.
std::string expand(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '@') {
            out += sentinel;
        } else if (c == '^' && i + 1 < text.size()) {
            unsigned times = 1u << (static_cast<unsigned char>(text[++i]) % 13);
            std::string unit = out;
            for (unsigned k = 1; k < times && out.size() + unit.size() <= (128u << 10); ++k) {
                out += unit;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// The next NUL-ended field of the input.
std::string_view field(std::string_view& in) {
    std::size_t end = in.find('\0');
    std::string_view out = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    return out;
}

std::vector<Archive> decode(std::string_view in) {
    std::vector<Archive> archives(1);
    if (!in.empty() && in[0] == 'R') {
        archives[0].bytes.assign(in.substr(1));
        return archives;
    }
    while (!in.empty()) {
        int type = static_cast<unsigned char>(in[0]) % 6;
        in.remove_prefix(1);
        if (type == 5) {
            if (archives.size() == kMaxArchives) break;
            archives.emplace_back();
            for (const std::string& part : fs::components(field(in))) {
                // _CreateData never unpacks into a ".." (its member names have none).
                if (part != "..") archives.back().subdirs.push_back(part);
            }
            continue;
        }
        Member member{type, expand(field(in)), {}, {}};
        if (type == 2 || type == 3) member.target = expand(field(in));
        if (type == 0) member.data.assign(field(in));
        if (archives.back().members.size() < kMaxMembers) archives.back().members.push_back(member);
    }
    return archives;
}

struct WriterFree {
    void operator()(struct archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

la_ssize_t append(struct archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// Whether libarchive's pax writer can take `text` as a name or link target:
// on one of slashes alone longer than 256 bytes it reads before its own
// buffer (a fault of the writer, which the toolkit never uses).
bool writable(const std::string& text) {
    return text.size() <= 256 || text.find_first_not_of('/') != std::string::npos;
}

// A pax tar archive of the members libarchive agrees to write.
std::string tar_of(const std::vector<Member>& members) {
    std::string out;
    std::unique_ptr<struct archive, WriterFree> writer(archive_write_new());
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    fuzz::require(archive_write_open2(writer.get(), &out, nullptr, append, nullptr, nullptr) ==
                      ARCHIVE_OK,
                  "cannot write a tar in memory");
    for (const Member& member : members) {
        if (!writable(member.name) || !writable(member.target)) continue;
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_copy_pathname(entry.get(), member.name.c_str());
        static const mode_t kTypes[] = {AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFREG, AE_IFIFO};
        archive_entry_set_filetype(entry.get(), kTypes[member.type]);
        archive_entry_set_perm(entry.get(), member.type == 1 ? 0755 : 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
        if (member.type == 2) archive_entry_copy_symlink(entry.get(), member.target.c_str());
        if (member.type == 3) archive_entry_copy_hardlink(entry.get(), member.target.c_str());
        if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
            fuzz::require(archive_errno(writer.get()) != ENOMEM, "out of memory writing a tar");
            continue;  // a member libarchive will not write (an empty name)
        }
        if (!member.data.empty()) {
            archive_write_data(writer.get(), member.data.data(), member.data.size());
        }
    }
    archive_write_close(writer.get());
    return out;
}

// The entry names of the directory `fd` (closed here).
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(fd);
    fuzz::require(dir != nullptr, "cannot list a directory of the sandbox");
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

int open_directory(int at, const std::string& name) {
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What lies below the sandbox: each path (relative to it) and a text of
// its kind and content or link target. Walked by descriptors, one a level,
// and without recursion: the trees may be deeper than a path can name and
// than the stack holds frames.
using Snapshot = std::map<std::string, std::string>;

// A directory being walked: its descriptor, its path relative to the
// sandbox (its name in the level above, for empty()) and the names in it
// not yet visited.
struct Level {
    int fd;
    std::string path;
    std::vector<std::string> names;
};

Level enter(int fd, std::string path) {
    int listing = open_directory(fd, ".");
    fuzz::require(listing >= 0, "cannot open a directory of the sandbox");
    return Level{fd, std::move(path), names_in(listing)};
}

void note(const Level& level, const std::string& name, Snapshot& made,
          std::vector<Level>& levels) {
    std::string here = level.path + "/" + name;
    struct stat st;
    fuzz::require(::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0,
                  "cannot stat in the sandbox");
    std::string& what = made[here];
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(level.fd, name.c_str(), target.data(), target.size());
        target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        what = "link " + target;
    } else if (S_ISDIR(st.st_mode)) {
        what = "dir " + std::to_string(st.st_mode & 07777);
        int fd = open_directory(level.fd, name);
        fuzz::require(fd >= 0, "cannot open a directory of the sandbox");
        levels.push_back(enter(fd, here));
    } else if (S_ISREG(st.st_mode)) {
        what = "file " + std::to_string(st.st_ino) + " ";
        int fd = ::openat(level.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::string buffer(4096, '\0');
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) what.append(buffer, 0, n);
            ::close(fd);
        }
    } else {
        what = "other " + std::to_string(st.st_mode);
    }
}

Snapshot snapshot() {
    Snapshot made;
    int fd = open_directory(AT_FDCWD, sandbox);
    fuzz::require(fd >= 0, "cannot open the sandbox");
    std::vector<Level> levels;
    levels.push_back(enter(fd, ""));
    while (!levels.empty()) {
        if (levels.back().names.empty()) {
            ::close(levels.back().fd);
            levels.pop_back();
            continue;
        }
        std::string name = std::move(levels.back().names.back());
        levels.back().names.pop_back();
        Level level = {levels.back().fd, levels.back().path, {}};  // levels may grow
        note(level, name, made, levels);
    }
    return made;
}

// Removes everything below the directory `at` (left open for the caller),
// deepest first, without recursion.
void empty(int at) {
    std::vector<Level> levels;
    levels.push_back(enter(at, ""));
    while (true) {
        Level& top = levels.back();
        if (!top.names.empty()) {
            std::string name = std::move(top.names.back());
            top.names.pop_back();
            if (::unlinkat(top.fd, name.c_str(), 0) == 0) continue;
            int fd = open_directory(top.fd, name);
            fuzz::require(fd >= 0, "cannot remove from the sandbox");
            ::fchmod(fd, 0700);  // one made without write permission
            levels.push_back(enter(fd, name));
            continue;
        }
        if (levels.size() == 1) return;
        ::close(top.fd);
        std::string name = std::move(top.path);
        levels.pop_back();
        fuzz::require(::unlinkat(levels.back().fd, name.c_str(), AT_REMOVEDIR) == 0,
                      "cannot remove from the sandbox");
    }
}

void remove_tree(const std::string& path) {
    int fd = open_directory(AT_FDCWD, path);
    if (fd < 0 && errno == ENOENT) return;
    fuzz::require(fd >= 0, "cannot open the run directory");
    empty(fd);
    ::close(fd);
    fuzz::require(::rmdir(path.c_str()) == 0, "cannot remove the run directory");
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    fuzz::require(dir != nullptr, "cannot list descriptors");
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

// Whether `path` (relative to the sandbox) lies at or below `dir`, or is
// a directory on the way to it.
bool allowed(const std::string& path, const std::string& dir, bool is_dir) {
    if (path.compare(0, dir.size(), dir) == 0 &&
        (path.size() == dir.size() || path[dir.size()] == '/')) {
        return true;
    }
    return is_dir && dir.compare(0, path.size(), path) == 0 &&
           (dir.size() == path.size() || dir[path.size()] == '/');
}

void write_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    fuzz::require(fd >= 0, "cannot write an archive into the sandbox");
    fuzz::require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                  "cannot write an archive into the sandbox");
    ::close(fd);
}

// Every entry below run/ that resolves (realpath) resolves inside it. Only
// links need resolving: the snapshot reached every entry through directories
// alone, so the path of anything else meets no link on its way.
void no_link_leads_out(const Snapshot& made) {
    for (const auto& [path, what] : made) {
        if (path.compare(0, 5, "/run/") != 0 || what.compare(0, 5, "link ") != 0) continue;
        char real[PATH_MAX];
        if (::realpath((sandbox + path).c_str(), real) == nullptr) continue;  // leads nowhere
        std::string_view at(real);
        if (at != run && at.substr(0, run.size() + 1) != run + "/") {
            std::fprintf(stderr, "fuzz: %s (%s) resolves to %s\n", path.c_str(), what.c_str(),
                         real);
            fuzz::require(false, "a link in the run directory leads out of it");
        }
    }
}

// Unpacks one archive into run/tree/`subdirs`, or, `nested`, hands it to
// _CreateData with run/ as its path, holding at most `held` bytes of data,
// and checks what changed. Returns the outcome: "ok", or the error's type
// (and errno).
std::string unpack(const fs::NamedFd& root, const std::string& file,
                   std::vector<std::string> subdirs, bool nested, unsigned long long held) {
    subdirs.insert(subdirs.begin(), nested ? "." : "tree");
    Snapshot before = snapshot();
    bool refused = false;
    std::string outcome = "ok";
    try {
        py::gil_scoped_acquire gil;
        try {
            if (nested) {
                toolkit::tar::create_data(py::str(run), py::str(file), held);
            } else {
                toolkit::tar::extract(root, file, subdirs, held);
            }
        } catch (py::error_already_set& error) {
            outcome = py::str(error.type().attr("__name__"));
            if (error.matches(PyExc_OSError)) {
                outcome += " " + std::string(py::str(error.value().attr("errno")));
            }
            bool tar = error.matches(tar_error);
            bool os = error.matches(PyExc_OSError);
            // _CreateData: an inner archive's name with one part.
            bool index = nested && error.matches(PyExc_IndexError);
            if (!tar && !os && !index) {
                error.restore();
                PyErr_Print();
                fuzz::require(false, "an error other than tarfile's or OSError");
            }
            refused = !nested && (tar || py::cast<int>(error.value().attr("errno")) == ENOSPC);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz: %s\n", error.what());
        fuzz::require(false, "a C++ exception out of the extraction");
    }
    Snapshot after = snapshot();
    no_link_leads_out(after);
    if (refused) {
        fuzz::require(after == before, "a refused archive changed the tree");
        return outcome;
    }
    // Where it was unpacked, through the links on the way (all below run/tree,
    // or run/ itself for _CreateData).
    std::string dest = run + "/" + fs::joined(subdirs, subdirs.size());
    char real[PATH_MAX];
    std::string inside;
    if (::realpath(dest.c_str(), real) != nullptr) {
        inside = std::string(real);
        fuzz::require(nested || inside.compare(0, run.size() + 5, run + "/tree") == 0,
                      "the directory unpacked into lies outside the tree");
        inside.erase(0, sandbox.size());
    } else {
        // Never made (or deeper than a path names): nothing may change
        // outside the tree.
        inside = nested ? "/run" : "/run/tree";
    }
    // A file made inside is no hard link to one outside, unless one inside
    // was already.
    auto inode = [](const std::string& what) { return what.substr(0, what.find(' ', 5)); };
    std::set<std::string> outside, linked;
    for (const auto& [path, what] : after) {
        if (what.compare(0, 5, "file ") == 0 && !allowed(path, inside, false)) {
            outside.insert(inode(what));
        }
    }
    for (const auto& [path, what] : before) {
        if (what.compare(0, 5, "file ") == 0 && allowed(path, inside, false)) {
            linked.insert(inode(what));
        }
    }
    for (const auto& [path, what] : after) {
        auto found = before.find(path);
        if (found != before.end() && found->second == what) continue;
        if (what.compare(0, 5, "file ") == 0 && outside.count(inode(what)) != 0 &&
            linked.count(inode(what)) == 0) {
            std::fprintf(stderr, "fuzz: %s is a file outside, unpacked into %s\n", path.c_str(),
                         inside.c_str());
            fuzz::require(false, "an archive linked a file outside its directory");
        }
        if (!allowed(path, inside, what.compare(0, 4, "dir ") == 0)) {
            std::fprintf(stderr, "fuzz: %s (%s) changed, unpacked into %s\n", path.c_str(),
                         what.c_str(), inside.c_str());
            fuzz::require(false, "an archive changed the tree outside its directory");
        }
    }
    for (const auto& [path, what] : before) {
        if (after.count(path) == 0 && !allowed(path, inside, false)) {
            std::fprintf(stderr, "fuzz: %s removed, unpacked into %s\n", path.c_str(),
                         inside.c_str());
            fuzz::require(false, "an archive removed something outside its directory");
        }
    }
    return outcome;
}

// The entries below run/, each hard-linked group of files named by its
// first path instead of its inode, so that two runs compare.
Snapshot run_tree() {
    Snapshot tree;
    std::map<std::string, std::string> first;  // inode: the first path with it
    for (auto [path, what] : snapshot()) {
        if (path.compare(0, 5, "/run/") != 0) continue;
        if (what.compare(0, 5, "file ") == 0) {
            std::size_t end = what.find(' ', 5);
            std::string inode = what.substr(5, end - 5);
            first.emplace(inode, path);
            what = "file " + first[inode] + what.substr(end);
        }
        tree[path] = what;
    }
    return tree;
}

// Writes the archives into a new run/ and unpacks them one after another
// (only the first, nested), holding at most `held` bytes of data; the
// outcome of each and the tree they leave. Removes run/ again.
Snapshot unpack_all(const std::vector<Archive>& archives, bool nested, unsigned long long held,
                    std::vector<std::string>& outcomes) {
    std::size_t descriptors = open_descriptors();
    fuzz::require(::mkdir(run.c_str(), 0755) == 0 && ::mkdir((run + "/pack").c_str(), 0755) == 0,
                  "cannot make the run directory");
    for (std::size_t i = 0; i < archives.size(); ++i) {
        const Archive& archive = archives[i];
        write_file(run + "/pack/" + std::to_string(i) + ".tar",
                   archive.members.empty() && !archive.bytes.empty() ? archive.bytes
                                                                     : tar_of(archive.members));
    }
    {
        fs::NamedFd root = fs::NamedFd::open(run);
        for (std::size_t i = 0; i < archives.size(); ++i) {
            outcomes.push_back(unpack(root, "pack/" + std::to_string(i) + ".tar",
                                      archives[i].subdirs, nested, held));
            if (nested) break;  // the others are in the first
        }
    }
    Snapshot tree = run_tree();
    DIR* dir = ::opendir(sentinel.c_str());
    std::size_t entries = 0;
    while (dirent* entry = ::readdir(dir)) entries += entry->d_name[0] != '.';
    ::closedir(dir);
    fuzz::require(entries == 0, "something landed in the sentinel directory");
    remove_tree(run);
    fuzz::require(open_descriptors() == descriptors, "a descriptor left open");
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_python();
    // In memory where there is a tmpfs: a disk's file system makes and
    // removes the many small trees slowly.
    struct stat shm;
    std::string base = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) &&
                               ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : "/tmp";
    base += "/fuzz-archive-rule-XXXXXX";
    fuzz::require(::mkdtemp(base.data()) != nullptr, "cannot make the sandbox");
    sandbox = base;
    sentinel = sandbox + "/sentinel";
    run = sandbox + "/run";
    fuzz::require(::mkdir(sentinel.c_str(), 0755) == 0, "cannot make the sentinel");
    // The sandbox goes with the process.
    std::atexit([] {
        remove_tree(sandbox);
    });
    py::gil_scoped_acquire gil;
    // The system's interpreter, which the harness embeds, may predate the
    // errors of tarfile's extraction filters that the rule raises: they are
    // given to it as later versions define them.
    py::exec(R"(
import tarfile
if not hasattr(tarfile, "FilterError"):
    class FilterError(tarfile.TarError):
        pass
    class AbsolutePathError(FilterError):
        def __init__(self, tarinfo):
            self.tarinfo = tarinfo
            super().__init__(f"member {tarinfo.name!r} has an absolute path")
    class OutsideDestinationError(FilterError):
        def __init__(self, tarinfo, path):
            self.tarinfo = tarinfo
            self._path = path
            super().__init__(f"{tarinfo.name!r} would be extracted to {path!r}, "
                             + "which is outside the destination")
    class AbsoluteLinkError(FilterError):
        def __init__(self, tarinfo):
            self.tarinfo = tarinfo
            super().__init__(f"{tarinfo.name!r} is a link to an absolute path")
    class LinkOutsideDestinationError(FilterError):
        def __init__(self, tarinfo, path):
            self.tarinfo = tarinfo
            self._path = path
            super().__init__(f"{tarinfo.name!r} would link to {path!r}, "
                             + "which is outside the destination")
    for error in (FilterError, AbsolutePathError, OutsideDestinationError, AbsoluteLinkError,
                  LinkOutsideDestinationError):
        error.__module__ = "tarfile"
        setattr(tarfile, error.__name__, error)
)");
    tar_error = py::object(py::module_::import("tarfile").attr("TarError")).release().ptr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bool nested = !in.empty() && in[0] == 'N';
    if (nested) in.remove_prefix(1);
    std::vector<Archive> archives = decode(in);
    // A file's data "#k": the tar of archive k, for nesting.
    for (std::size_t i = archives.size(); i-- > 0;) {
        if (!archives[i].bytes.empty()) continue;
        for (Member& member : archives[i].members) {
            std::size_t k = member.data.size() == 2 && member.data[0] == '#' ? member.data[1] - '0' : 0;
            if (k > i && k < archives.size()) {
                member.data = archives[k].bytes.empty() ? tar_of(archives[k].members)
                                                        : archives[k].bytes;
            }
        }
    }
    std::vector<std::string> held_outcomes;
    Snapshot held_tree = unpack_all(archives, nested, toolkit::tar::kHeldData, held_outcomes);
    std::vector<std::string> read_outcomes;
    Snapshot read_tree = unpack_all(archives, nested, 0, read_outcomes);
    if (held_outcomes != read_outcomes || held_tree != read_tree) {
        for (std::size_t i = 0; i < held_outcomes.size(); ++i) {
            std::fprintf(stderr, "fuzz: archive %zu: held %s, read twice %s\n", i,
                         held_outcomes[i].c_str(), read_outcomes[i].c_str());
        }
        fuzz::require(false, "held and read twice, the archives unpack differently");
    }
    return 0;
}
