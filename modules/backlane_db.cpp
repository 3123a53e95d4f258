// The module backlane_db: the trade table Ruzaru in the script's database
// file, the back-test service login, the trade upload and the tick stream.
#include <pybind11/pybind11.h>

#include "backtest/service_login.hpp"
#include "backtest/table_functions.hpp"
#include "backtest/tick_stream.hpp"
#include "backtest/trade_records.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "transport/form_post.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tf = toolkit::table_functions;
namespace tr = toolkit::trade_records;
namespace sl = toolkit::service_login;
using toolkit::def_function;

// Builds the module m: form posting, sqlite3, four empty text attributes, then the functions. Each
// function that needs them captures the module dict, where db_path, _host, _account and _pwd live.
TOOLKIT_MODULE(backlane_db, m) {
    m.doc() =
        "The trade table Ruzaru in the script's database file; login, trade upload and tick "
        "lines of the back-test service (HTTP). Every argument is text.";
    toolkit::form_post_init();
    // A failed import stops the module from loading. Once loaded, the library is reachable as
    // backlane_db.sqlite3.
    m.attr("sqlite3") = py::module_::import("sqlite3");
    // db_path starts as the empty str. As a module attribute it can be reassigned from Python, and
    // the functions receive the dict it lives in.
    m.attr("db_path") = "";
    // _host, _account and _pwd start as empty str, the state before any login.
    m.attr("_host") = "";
    m.attr("_account") = "";
    m.attr("_pwd") = "";

    // py::dict over the module's own __dict__, not a copy, so writes to these attributes after
    // import are visible to every lambda.
    py::dict globals = m.attr("__dict__");

    tf::def_create_db_and_insert(m);
    // All thirteen parameters are required. The lambda returns void, so the Python call always
    // gives None, whatever tr::insert_to_client_db returns.
    def_function(
        m, "insert_to_client_db",
        [globals](const py::object& item, const py::object& odate, const py::object& otime,
                  const py::object& oprice, const py::object& bors, const py::object& number,
                  const py::object& cdate, const py::object& ctime, const py::object& cprice,
                  const py::object& tax, const py::object& fee, const py::object& pid,
                  const py::object& id) {
            tr::insert_to_client_db(globals, item, odate, otime, oprice, bors, number, cdate,
                                    ctime, cprice, tax, fee, pid, id);
        },
        "Adds one trade row to the table Ruzaru of the database file db_path and commits it; "
        "returns None.\n\n"
        "item: the traded product, e.g. \"TXF\". odate, otime, oprice: the opening date "
        "(\"YYYYMMDD\"), time (\"HHMMSS\") and price.\n"
        "bors: the side, \"B\" bought or \"S\" sold to open. number: the quantity.\n"
        "cdate, ctime, cprice: the closing date, time and price. tax, fee: the costs.\n"
        "pid: an id of the script's choosing (the strategy). id: the account.\n"
        "All thirteen are text.",
        "item"_a, "odate"_a, "otime"_a, "oprice"_a, "bors"_a, "number"_a, "cdate"_a, "ctime"_a,
        "cprice"_a, "tax"_a, "fee"_a, "pid"_a, "id"_a);
    // Takes the same fields as insert_to_client_db minus id, twelve in all. Unlike the client-side
    // insert, this lambda returns tr::insert_to_server_db's result to Python.
    def_function(
        m, "insert_to_server_db",
        [globals](const py::object& item, const py::object& odate, const py::object& otime,
                  const py::object& oprice, const py::object& bors, const py::object& number,
                  const py::object& cdate, const py::object& ctime, const py::object& cprice,
                  const py::object& tax, const py::object& fee, const py::object& pid) {
            return tr::insert_to_server_db(globals, item, odate, otime, oprice, bors, number,
                                           cdate, ctime, cprice, tax, fee, pid);
        },
        "Uploads one trade to the service host of login, after repeating the login; returns "
        "the service's reply text, or \"-3\" (after printing \"please login first\") when the "
        "login fails.\n\n"
        "item, odate, otime, oprice, bors, number, cdate, ctime, cprice, tax, fee, pid: the "
        "trade's fields, text, as for insert_to_client_db (the account goes as id).",
        "item"_a, "odate"_a, "otime"_a, "oprice"_a, "bors"_a, "number"_a, "cdate"_a, "ctime"_a,
        "cprice"_a, "tax"_a, "fee"_a, "pid"_a);
    tf::def_set_db_path(m);
    // The lambda returns void, so the Python call yields None whatever sl::login returns; per the
    // doc, success or failure is reported only by printing.
    def_function(
        m, "login",
        [globals](const py::object& account, const py::object& pwd, const py::object& host) {
            sl::login(globals, account, pwd, host);
        },
        "Logs in to the back-test service and keeps the login for the uploads; prints "
        "\"login success\" or \"fail to login\" and returns None.\n\n"
        "account: the account name. pwd: its password, sent as a SHA-512 digest.\n"
        "host: the service host, with a port if needed, e.g. \"127.0.0.1:8880\".",
        "account"_a, "pwd"_a, "host"_a);
    // Takes no arguments and returns sl::check's result unchanged, an int per its doc.
    def_function(
        m, "_check", [globals]() { return sl::check(globals); },
        "Repeats the kept login; returns the service's login code, an integer (0 or more: "
        "accepted), or -4 when no login was made.");
    // The download host is passed in rather than taken from the kept login. The result of
    // tick_stream::gettick, a generator per the doc, is returned as is.
    def_function(
        m, "gettick",
        [globals](const py::object& host, const py::object& kind, const py::object& date,
                  const py::object& table, const py::object& product) {
            return toolkit::tick_stream::gettick(globals, host, kind, date, table, product);
        },
        "Returns a generator of the tick lines (text) of a day, after repeating the login; "
        "when the login fails it prints \"please login first\" and yields nothing.\n\n"
        "host: the service host to download from, e.g. \"127.0.0.1:8880\".\n"
        "kind: the kind of data, e.g. \"future\". date: the day, \"YYYYMMDD\".\n"
        "table, product: the tick table and the product code, e.g. \"TXF\", \"TXF\".",
        "host"_a, "kind"_a, "date"_a, "table"_a, "product"_a);
}
