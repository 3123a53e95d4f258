// The live command client: the methods of the class `TavCommand`, which send
// order, cancel and account commands to the trading application's command
// port 5656 and hand back its reply.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::tav_command {

namespace py = pybind11;

// Runs the running-application check; `module_globals` is where `exit` is
// looked up first.
void init(const py::object& self, const py::object& module_globals);
py::str send_msg(const py::object& self, const py::object& msg, const py::object& flag);
bool is_match_type(const py::object& self, const py::object& ot, const py::object& tt);

py::object order(const py::object& self, const py::object& broker, const py::object& prodid,
                 const py::object& bs, const py::object& price, const py::object& qty,
                 const py::object& timetype, const py::object& ordertype,
                 const py::object& daytrade, const py::object& anc);
py::str delete_order(const py::object& self, const py::object& broker, const py::object& orderid);
py::list get_account(const py::object& self, const py::object& broker, const py::object& orderid);
py::list match_account(const py::object& self, const py::object& broker,
                       const py::object& orderid);
py::list get_unfinished(const py::object& self, const py::object& broker,
                        const py::object& orderid);
py::list get_in_stock(const py::object& self, const py::object& broker, const py::object& prodid);
py::str future_rights(const py::object& self, const py::object& broker);
void add_quote(const py::object& self, const py::object& broker, const py::object& symbols,
               const py::object& append);

}  // namespace toolkit::tav_command
