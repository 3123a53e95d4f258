#include "backtest/trade_records.hpp"

#include <string>
#include <vector>

#include "backtest/service_login.hpp"
#include "backtest/table_functions.hpp"
#include "backtest/trade_table.hpp"
#include "common/globals.hpp"
#include "vendordata/form_post.hpp"

namespace toolkit::trade_records {

namespace {

constexpr const char* kUploadPath = "/backLane/Insert_db.php";

constexpr std::array<const char*, 13> kClientFields = {
    "item", "odate", "otime", "oprice", "bors", "number", "cdate",
    "ctime", "cprice", "tax", "fee", "pid", "id"};

}  // namespace

void insert_to_client_db(const py::dict& globals, const py::object& item, const py::object& odate,
                         const py::object& otime, const py::object& oprice,
                         const py::object& bors, const py::object& number,
                         const py::object& cdate, const py::object& ctime,
                         const py::object& cprice, const py::object& tax, const py::object& fee,
                         const py::object& pid, const py::object& id) {
    const py::object* given[] = {&item,  &odate,  &otime, &oprice, &bors, &number, &cdate,
                                 &ctime, &cprice, &tax,   &fee,    &pid,  &id};
    std::vector<sqlite::Value> values;
    values.reserve(trade_table::kColumns.size());
    values.emplace_back(std::nullopt);  // SerialNumber: assigned by the table
    for (std::size_t i = 0; i < kClientFields.size(); ++i) {
        if (i == 9) values.emplace_back(std::nullopt);  // Comment stays NULL
        values.emplace_back(
            table_functions::text_argument("insert_to_client_db", kClientFields[i], *given[i]));
    }
    static const std::vector<std::string_view> columns(trade_table::kColumns.begin(),
                                                       trade_table::kColumns.end());
    trade_table::insert_row(table_functions::db_file(globals), columns, values);
}

py::str insert_to_server_db(const py::dict& globals, const py::object& item,
                            const py::object& odate, const py::object& otime,
                            const py::object& oprice, const py::object& bors,
                            const py::object& number, const py::object& cdate,
                            const py::object& ctime, const py::object& cprice,
                            const py::object& tax, const py::object& fee, const py::object& pid) {
    if (service_login::refused(globals)) return py::str("-3");
    std::string url = service_login::service_url(
        module_global(globals, "_host"), kUploadPath);
    FormFields fields = {{"item", item},     {"odate", odate}, {"otime", otime},
                         {"oprice", oprice}, {"bors", bors},   {"number", number},
                         {"cdate", cdate},   {"ctime", ctime}, {"cprice", cprice},
                         {"tax", tax},       {"fee", fee},     {"pid", pid},
                         {"id", module_global(globals, "_account")}};
    return form_post_text(url, fields);
}

}  // namespace toolkit::trade_records
