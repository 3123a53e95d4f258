#include "vendordata/minute_cache.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "vendordata/file_system.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/vendor_host.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::minute_cache {

namespace {

constexpr const char* kDataPath = "/assets/api/tolvi/getdata.php";
constexpr const char* kFailed = "下載失敗";

// The data directory of a kind: the kind with its first character in upper
// case below Minutes/.
py::str data_directory(const py::str& cache, const py::object& kind) {
    py::object first = kind[py::slice(0, 1, 1)].attr("upper")();
    py::object rest = kind[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return concat({cache, py::str("/Minutes/"), first, rest});
}

// The date of the local data: the part before the first "_" of the last
// entry of the data directory, as the file system lists it.
py::object local_date(const py::str& directory) {
    std::string path = fs::encode(directory);
    std::vector<std::string> names = fs::unlocked([&] { return fs::list_directory(path); });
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

}  // namespace

py::object download_tick(const py::dict& globals, const py::object& kind) {
    py::str fname = concat({kind, py::str(".tar")});
    py::object tmp = py::module_::import("os").attr("environ")[py::str("TMP")];
    py::str cache = concat({tmp, py::str("/velmora")});
    if (!vendor_login::logged_in(globals)) return py::str("0");

    py::str archive = concat({cache, py::str("/"), fname});
    std::string archive_path = fs::encode(archive);
    py::object last_date = py::str("0");
    if (fs::unlocked([&] { return fs::is_regular_file(archive_path); })) {
        last_date = local_date(data_directory(cache, kind));
    }

    FormFields fields{
        {"email", module_global(globals, "_email")},
        {"passwd", module_global(globals, "_passwd")},
        {"kind", kind},
        {"last_date", last_date},
    };
    std::string body = form_post(vendor_url(kDataPath), fields);
    if (stripped(body) == "2") return py::int_(2);
    if (body.size() < 3) {
        print_line(py::str(kFailed));
        return py::int_(-1);
    }

    std::string cache_path = fs::encode(cache);
    fs::unlocked([&] {
        if (!fs::is_directory(cache_path)) fs::make_directories(cache_path);
        fs::write_file(archive_path, body);
    });
    module_global(globals, "_CreateData")(cache, fname);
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
