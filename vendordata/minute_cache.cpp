#include "vendordata/minute_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "transport/form_post.hpp"
#include "transport/hosts.hpp"
#include "vendordata/file_system.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::minute_cache {

namespace {

constexpr const char* kDataPath = "/assets/api/tolvi/getdata.php";
constexpr const char* kFailed = "下載失敗";

// The data directory of a kind below the cache: the kind with its first
// character in upper case below Minutes/.
py::str data_directory(const py::object& kind) {
    py::object first = kind[py::slice(0, 1, 1)].attr("upper")();
    py::object rest = kind[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return concat({py::str("Minutes/"), first, rest});
}

// The date of the local data: the part before the first "_" of the last
// entry of the data directory, as the file system lists it.
py::object local_date(const fs::NamedFd& cache, const std::string& directory) {
    std::vector<std::string> names =
        fs::unlocked([&] { return fs::list_directory(cache, directory); });
    if (names.empty()) raise_builtin(PyExc_IndexError, "list index out of range");
    return split(fs::decode(names.back()), "_")[0];
}

// The body with ASCII whitespace removed from both ends, as bytes.strip().
std::string_view stripped(std::string_view body) {
    constexpr const char* kSpace = " \t\n\r\v\f";
    std::size_t begin = body.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    return body.substr(begin, body.find_last_not_of(kSpace) + 1 - begin);
}

// Eight letters and digits, drawn at random, that name a new file.
std::string random_suffix() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string suffix(8, ' ');
    for (char& c : suffix) c = kLetters[pick(source)];
    return suffix;
}

// A downloaded body in a new file beside the kind archive, the kind archive's
// name followed by "." and a random suffix. It takes the kind archive's place
// only by `commit`; until then the kind archive stays as it was, and a
// pending file that is never committed is removed.
class PendingArchive {
public:
    PendingArchive(const fs::NamedFd& cache, const std::string& archive, std::string_view body)
        : archive_(fs::place_below(cache, archive, false)) {
        for (int attempt = 0;; ++attempt) {
            suffix_ = random_suffix();
            leaf_ = archive_.leaf + "." + suffix_;
            int fd = ::openat(archive_.parent.get(), leaf_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file_ = fs::NamedFd(fd, archive_.path + "." + suffix_);
                break;
            }
            if (errno != EEXIST || attempt == 99) {
                throw fs::FsError{errno, archive_.path + "." + suffix_};
            }
        }
        try {
            fs::write_at(file_.get(), body.data(), body.size(), 0, file_.path());
            if (file_.close() != 0) throw fs::FsError{errno, file_.path()};
        } catch (...) {
            file_.close();
            ::unlinkat(archive_.parent.get(), leaf_.c_str(), 0);
            throw;
        }
    }
    PendingArchive(const PendingArchive&) = delete;
    PendingArchive& operator=(const PendingArchive&) = delete;
    ~PendingArchive() {
        if (!committed_) ::unlinkat(archive_.parent.get(), leaf_.c_str(), 0);
    }

    // What follows the kind archive's name in the pending file's name.
    const std::string& suffix() const { return suffix_; }

    // Renames the pending file over the kind archive (a link at its name is
    // replaced, not followed).
    void commit() {
        if (::renameat(archive_.parent.get(), leaf_.c_str(), archive_.parent.get(),
                       archive_.leaf.c_str()) != 0) {
            throw fs::FsError{errno, archive_.path};
        }
        committed_ = true;
    }

private:
    fs::Place archive_;
    std::string suffix_;
    std::string leaf_;
    fs::NamedFd file_;
    bool committed_ = false;
};

}  // namespace

py::object download_tick(const py::dict& globals, const py::object& kind) {
    py::str fname = concat({kind, py::str(".tar")});
    py::object tmp = py::module_::import("os").attr("environ")[py::str("TMP")];
    py::str cache = concat({tmp, py::str("/velmora")});
    // Every text that becomes a path is encoded now: a NUL in one raises
    // ValueError before anything is sent or written.
    std::string cache_path = fs::encode(cache);
    std::string archive = fs::encode(fname);
    std::string directory = fs::encode(data_directory(kind));
    if (!vendor_login::logged_in(globals)) return py::str("0");

    // From here on the cache is reached through one descriptor of it, and
    // nothing below it resolves outside it.
    fs::NamedFd root;
    py::object last_date = py::str("0");
    if (fs::unlocked([&] {
            if (!fs::is_directory(cache_path)) return false;
            root = fs::NamedFd::open(cache_path);
            return fs::is_regular_file(root, archive);
        })) {
        last_date = local_date(root, directory);
    }

    FormFields fields{
        {"email", module_global(globals, "_email")},
        {"passwd", module_global(globals, "_passwd")},
        {"kind", kind},
        {"last_date", last_date},
    };
    std::string reply = form_post(vendor_url(kDataPath), fields);
    if (stripped(reply) == "2") return py::int_(2);
    if (reply.size() < 3) {
        print_line(py::str(kFailed));
        return py::int_(-1);
    }

    std::unique_ptr<PendingArchive> pending = fs::unlocked([&] {
        if (root.get() < 0) {
            if (!fs::is_directory(cache_path)) fs::make_directories(cache_path);
            root = fs::NamedFd::open(cache_path);
        }
        return std::make_unique<PendingArchive>(root, archive, reply);
    });
    module_global(globals, "_CreateData")(cache, concat({fname, py::str("." + pending->suffix())}));
    fs::unlocked([&] { pending->commit(); });
    return py::int_(1);
}

py::object get_ta_kbar(const py::dict& globals, const py::object& sdate, const py::object& edate,
                       const py::object& product, const py::object& kind, const py::object& dn,
                       const py::object& cycle) {
    module_global(globals, "_DownloadTick")(kind.attr("lower")());
    return module_global(globals, "kbar").attr("getTAKBar")(sdate, edate, product, kind, dn,
                                                            cycle);
}

}  // namespace toolkit::minute_cache
