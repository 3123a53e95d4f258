/*
 * Stores one trade in two ways. insert_to_client_db converts every argument with
 * table_functions::text_argument and lays the results out over the fifteen columns of trade_table,
 * leaving SerialNumber and Comment NULL. It then inserts the row into the file that db_file names.
 * insert_to_server_db runs the service login check and posts the twelve trade fields, plus the
 * stored account as id, to the upload path on the stored host. It returns the reply text.
 */
#include "backtest/trade_records.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "backtest/service_login.hpp"
#include "backtest/table_functions.hpp"
#include "backtest/trade_table.hpp"
#include "common/globals.hpp"
#include "transport/form_post.hpp"

namespace toolkit::trade_records {

namespace {

constexpr const char* kUploadPath = "/backLane/Insert_db.php";

}  // namespace

void insert_to_client_db(const py::dict& globals, const py::object& item, const py::object& odate,
                         const py::object& otime, const py::object& oprice,
                         const py::object& bors, const py::object& number,
                         const py::object& cdate, const py::object& ctime,
                         const py::object& cprice, const py::object& tax, const py::object& fee,
                         const py::object& pid, const py::object& id) {
    // The argument of each column, in table order; SerialNumber (assigned by
    // the table) and Comment have none and stay NULL.
    const struct {
        const char* name;
        const py::object* value;
    } given[] = {
        {nullptr, nullptr},  {"item", &item},     {"odate", &odate}, {"otime", &otime},
        {"oprice", &oprice}, {"bors", &bors},     {"number", &number}, {"cdate", &cdate},
        {"ctime", &ctime},   {"cprice", &cprice}, {nullptr, nullptr}, {"tax", &tax},
        {"fee", &fee},       {"pid", &pid},       {"id", &id},
    };
    // Keeps given aligned with kColumns: adding or removing a column stops the build until this
    // table follows it.
    static_assert(std::size(given) == trade_table::kColumns.size());
    std::vector<sqlite::Value> values;
    values.reserve(std::size(given));
    // Every argument is converted before insert_row runs, so a conversion that throws leaves the
    // database file untouched.
    for (const auto& argument : given) {
        if (argument.value == nullptr) {
            values.emplace_back(std::nullopt);
        } else {
            values.emplace_back(table_functions::text_argument("insert_to_client_db",
                                                               argument.name, *argument.value));
        }
    }
    // Built once, on the first call; every_column returns the same list every time.
    static const std::vector<trade_table::Column> columns = trade_table::every_column();
    trade_table::insert_row(table_functions::db_file(globals), columns, values);
}

py::str insert_to_server_db(const py::dict& globals, const py::object& item,
                            const py::object& odate, const py::object& otime,
                            const py::object& oprice, const py::object& bors,
                            const py::object& number, const py::object& cdate,
                            const py::object& ctime, const py::object& cprice,
                            const py::object& tax, const py::object& fee, const py::object& pid) {
    // The check comes first, so after a refusal no URL is built and nothing is posted; the caller
    // gets "-3".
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
