// The module backlane_db: the trade table Ruzaru in the script's database
// file, the back-test service login, the trade upload and the tick stream.
#include <pybind11/pybind11.h>

#include "backtest/service_login.hpp"
#include "backtest/table_functions.hpp"
#include "backtest/tick_stream.hpp"
#include "backtest/trade_records.hpp"
#include "vendordata/form_post.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace tf = toolkit::table_functions;
namespace tr = toolkit::trade_records;
namespace sl = toolkit::service_login;

PYBIND11_MODULE(backlane_db, m) {
    toolkit::form_post_init();
    m.attr("sqlite3") = py::module_::import("sqlite3");
    m.attr("db_path") = "";
    m.attr("_host") = "";
    m.attr("_account") = "";
    m.attr("_pwd") = "";

    py::dict globals = m.attr("__dict__");

    m.def("create_db", &tf::create_db, "path"_a);
    m.def("insert", [globals](const py::object& cmd) { tf::insert(globals, cmd); }, "cmd"_a);
    m.def("insert_to_client_db",
          [globals](const py::object& item, const py::object& odate, const py::object& otime,
                    const py::object& oprice, const py::object& bors, const py::object& number,
                    const py::object& cdate, const py::object& ctime, const py::object& cprice,
                    const py::object& tax, const py::object& fee, const py::object& pid,
                    const py::object& id) {
              tr::insert_to_client_db(globals, item, odate, otime, oprice, bors, number, cdate,
                                      ctime, cprice, tax, fee, pid, id);
          },
          "item"_a, "odate"_a, "otime"_a, "oprice"_a, "bors"_a, "number"_a, "cdate"_a,
          "ctime"_a, "cprice"_a, "tax"_a, "fee"_a, "pid"_a, "id"_a);
    m.def("insert_to_server_db",
          [globals](const py::object& item, const py::object& odate, const py::object& otime,
                    const py::object& oprice, const py::object& bors, const py::object& number,
                    const py::object& cdate, const py::object& ctime, const py::object& cprice,
                    const py::object& tax, const py::object& fee, const py::object& pid) {
              return tr::insert_to_server_db(globals, item, odate, otime, oprice, bors, number,
                                             cdate, ctime, cprice, tax, fee, pid);
          },
          "item"_a, "odate"_a, "otime"_a, "oprice"_a, "bors"_a, "number"_a, "cdate"_a,
          "ctime"_a, "cprice"_a, "tax"_a, "fee"_a, "pid"_a);
    m.def("set_db_path", [globals](const py::object& path) { tf::set_db_path(globals, path); },
          "path"_a);
    m.def("login",
          [globals](const py::object& account, const py::object& pwd, const py::object& host) {
              sl::login(globals, account, pwd, host);
          },
          "account"_a, "pwd"_a, "host"_a);
    m.def("_check", [globals]() { return sl::check(globals); });
    m.def("gettick",
          [globals](const py::object& host, const py::object& kind, const py::object& date,
                    const py::object& table, const py::object& product) {
              return toolkit::tick_stream::gettick(globals, host, kind, date, table, product);
          },
          "host"_a, "kind"_a, "date"_a, "table"_a, "product"_a);
}
