#include "backtest/strategy_client.hpp"

#include <string>
#include <vector>

#include "backtest/trade_row_insert.hpp"
#include "backtest/tick_stream.hpp"
#include "backtest/trade_table.hpp"
#include "common/errors.hpp"
#include "common/globals.hpp"
#include "common/output.hpp"
#include "common/parse.hpp"
#include "common/text.hpp"
#include "transport/form_post.hpp"
#include "transport/hosts.hpp"

namespace toolkit::strategy_client {

namespace {

constexpr const char* kAddColumn = "_Backlane__add_column";

// The two endpoints of one strategy.
struct Strategy {
    const char* local_path;   // the reply holds the trades
    const char* server_path;  // the trades stay on the server
};

constexpr Strategy kStrategy1 = {"/backLane/TradA001StLocal.php", "/backLane/TradA001St.php"};
constexpr Strategy kStrategy2 = {"/backLane/TradA002StLocal.php", "/backLane/TradA002St.php"};
constexpr Strategy kStrategy3_1 = {"/backLane/TradA003StLocal.php", "/backLane/TradA003St.php"};
constexpr Strategy kStrategy3_2 = {"/backLane/TradA003PStLocal.php", "/backLane/TradA003PSt.php"};

// The local mode: `type_ == True`, as the object holds it now.
bool local_mode(const py::object& self) {
    return value_equals(self.attr("type_"), py::bool_(true));
}

// `reply.decode().strip().split("\n")`, each line cut from the reply's bytes.
py::list reply_lines(const std::string& reply) {
    Utf8Text text(reply);
    return text.split(parse::strip_space(reply), "\n");
}

void run(const py::object& self, const Strategy& strategy, const FormFields& fields) {
    const char* path = local_mode(self) ? strategy.local_path : strategy.server_path;
    std::string url = backlane_server_url(path);
    py::list lines = reply_lines(form_post(url, fields));
    if (local_mode(self)) self.attr(kAddColumn)(lines);
}

// The UTF-8 bytes of a reply line. A str that holds lone surrogates (only a
// script's own list can hold them) is encoded with them kept, three bytes
// each, so that it is read like any other line.
class LineBytes {
public:
    explicit LineBytes(const py::handle& line) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            PyObject* bytes = PyUnicode_AsEncodedString(line.ptr(), "utf-8", "surrogatepass");
            if (bytes == nullptr) throw py::error_already_set();
            surrogates_ = py::reinterpret_steal<py::bytes>(bytes);
            data = PyBytes_AS_STRING(bytes);
            size = PyBytes_GET_SIZE(bytes);
        }
        view_ = {data, static_cast<std::size_t>(size)};
    }

    std::string_view view() const { return view_; }

    // Raises the UnicodeEncodeError that encoding the first value holding a
    // lone surrogate to UTF-8 gives: such a text cannot be bound.
    void check_values(const std::vector<std::optional<std::string_view>>& values) const {
        if (!surrogates_) return;
        for (const auto& value : values) {
            if (!value || !holds_surrogate(*value)) continue;
            PyObject* text = PyUnicode_DecodeUTF8(value->data(), static_cast<Py_ssize_t>(value->size()),
                                                  "surrogatepass");
            if (text == nullptr) throw py::error_already_set();
            utf8_view(py::reinterpret_steal<py::str>(text));  // raises
        }
    }

private:
    // A surrogate's three bytes: ED A0..BF xx, which UTF-8 proper never holds.
    static bool holds_surrogate(std::string_view text) {
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) == 0xED &&
                static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
                return true;
            }
        }
        return false;
    }

    py::bytes surrogates_;
    std::string_view view_;
};

// The file named by the module's `db_path`, read at every row. An unchanged
// str or bytes object names the same file as before; anything else (a path
// object among them) is converted again.
class DbPath {
public:
    explicit DbPath(const py::dict& globals) : globals_(globals) {}

    const std::string& file() {
        py::object path = module_global(globals_, "db_path");
        if (!path.is(last_) || !(PyUnicode_CheckExact(path.ptr()) || PyBytes_CheckExact(path.ptr()))) {
            file_ = sqlite::file_name(path);
            last_ = std::move(path);
        }
        return file_;
    }

private:
    const py::dict& globals_;
    py::object last_;
    std::string file_;
};

}  // namespace

void init(const py::object& self, const py::object& type) {
    self.attr("type_") = type;
}

void strategy1(const py::object& self, const py::object& user, const py::object& product,
               const py::object& time_start, const py::object& time_end,
               const py::object& judge_start, const py::object& judge_end,
               const py::object& loss) {
    run(self, kStrategy1,
        {{"user", user}, {"product", product}, {"time_start", time_start},
         {"time_end", time_end}, {"judge_start", judge_start}, {"judge_end", judge_end},
         {"loss", loss}});
}

void strategy2(const py::object& self, const py::object& user, const py::object& product,
               const py::object& time_start, const py::object& time_end,
               const py::object& judge_start, const py::object& judge_end,
               const py::object& trend, const py::object& loss) {
    run(self, kStrategy2,
        {{"user", user}, {"product", product}, {"time_start", time_start},
         {"time_end", time_end}, {"judge_start", judge_start}, {"judge_end", judge_end},
         {"trend", trend}, {"loss", loss}});
}

void strategy3_1(const py::object& self, const py::object& user, const py::object& product,
                 const py::object& time_start, const py::object& time_end,
                 const py::object& judge_start, const py::object& ma, const py::object& loss) {
    run(self, kStrategy3_1,
        {{"user", user}, {"product", product}, {"time_start", time_start},
         {"time_end", time_end}, {"judge_start", judge_start}, {"ma", ma}, {"loss", loss}});
}

void strategy3_2(const py::object& self, const py::object& user, const py::object& product,
                 const py::object& time_start, const py::object& time_end,
                 const py::object& rate_time1, const py::object& rate_time2,
                 const py::object& rate_time3, const py::object& ma, const py::object& loss) {
    run(self, kStrategy3_2,
        {{"user", user}, {"product", product}, {"time_start", time_start},
         {"time_end", time_end}, {"rate_time1", rate_time1}, {"rate_time2", rate_time2},
         {"rate_time3", rate_time3}, {"ma", ma}, {"loss", loss}});
}

void add_column(const py::dict& globals, const py::object&, const py::object& rec) {
    LinePrinter print;
    DbPath db_path(globals);
    trade_table::RowWriter writer;
    trade_row_insert::TradeRow row;
    for (const py::handle& line : rec) {
        print(line);
        if (!PyUnicode_Check(line.ptr())) {
            raise_builtin(PyExc_TypeError, std::string("a reply line must be str, not ") +
                                               Py_TYPE(line.ptr())->tp_name);
        }
        LineBytes bytes(line);
        if (trade_row_insert::is_blank(bytes.view())) continue;
        bool accepted = trade_row_insert::read(bytes.view(), row);
        bytes.check_values(row.values);
        if (!accepted) {
            PyErr_Format(PyExc_ValueError, "not a trade-row insert into Ruzaru: %U", line.ptr());
            throw py::error_already_set();
        }
        writer.insert(db_path.file(), row.columns, row.values);
    }
    writer.close();
}

py::str gettick(const py::object& date, const py::object& table, const py::object& product) {
    std::string url = backlane_tick_url(tick_stream::kTickPath);
    return form_post_text(url, {{"date", date}, {"table", table}, {"product", product}});
}

}  // namespace toolkit::strategy_client
