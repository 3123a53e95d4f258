#include "backtest/strategy_client.hpp"

#include <string>
#include <vector>

#include "backtest/table_functions.hpp"
#include "backtest/trade_row_insert.hpp"
#include "backtest/trade_table.hpp"
#include "common/errors.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/vendor_host.hpp"

#ifndef BACKLANE_SERVER_HOST_DEFAULT
#define BACKLANE_SERVER_HOST_DEFAULT "127.0.0.1:8880"
#endif
#ifndef BACKLANE_TICK_HOST_DEFAULT
#define BACKLANE_TICK_HOST_DEFAULT "127.0.0.1:8880"
#endif

namespace toolkit::strategy_client {

namespace {

constexpr const char* kTickPath = "/backLane/gettick.php";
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

void run(const py::object& self, const Strategy& strategy, const FormFields& fields) {
    const char* path = local_mode(self) ? strategy.local_path : strategy.server_path;
    std::string url = setting_url("http", "BACKLANE_SERVER_HOST", BACKLANE_SERVER_HOST_DEFAULT, path);
    py::str reply = form_post_text(url, fields);
    py::list lines = split(reply.attr("strip")(), "\n");
    if (local_mode(self)) self.attr(kAddColumn)(lines);
}

// The database values of a row: views of its texts, NULL as NULL.
std::vector<sqlite::Value> bound_values(const trade_row_insert::TradeRow& row) {
    std::vector<sqlite::Value> values;
    values.reserve(row.values.size());
    for (const auto& value : row.values) {
        values.push_back(value ? sqlite::Value(*value) : sqlite::Value());
    }
    return values;
}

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
    for (const py::handle& line : rec) {
        print_line(line);
        if (!PyUnicode_Check(line.ptr())) {
            raise_builtin(PyExc_TypeError, std::string("a reply line must be str, not ") +
                                               Py_TYPE(line.ptr())->tp_name);
        }
        if (trade_row_insert::is_blank(line)) continue;
        auto row = trade_row_insert::read(line);
        if (!row) {
            PyErr_Format(PyExc_ValueError, "not a trade-row insert into Ruzaru: %U", line.ptr());
            throw py::error_already_set();
        }
        trade_table::insert_row(table_functions::db_file(globals), row->columns,
                                bound_values(*row));
    }
}

py::str gettick(const py::object& date, const py::object& table, const py::object& product) {
    std::string url = setting_url("http", "BACKLANE_TICK_HOST", BACKLANE_TICK_HOST_DEFAULT, kTickPath);
    return form_post_text(url, {{"date", date}, {"table", table}, {"product", product}});
}

}  // namespace toolkit::strategy_client
