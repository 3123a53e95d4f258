// The simulator command client: the methods of the class `SimbrookCommand`,
// which send order, cancel and account commands in the simulator's own
// vocabulary to its command port 10005 and hand back its reply. Every public
// method takes `broker` first and never uses it.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::simbrook_command {

namespace py = pybind11;

constexpr unsigned short kPort = 10005;

// Runs the simulator's process listing and decodes it; whatever it shows,
// the object is made (a failing listing still raises).
void init(const py::object& self);
py::str send_msg(const py::object& self, const py::object& msg, const py::object& flag);
bool is_match_type(const py::object& self, const py::object& ot, const py::object& tt);

py::object order(const py::object& self, const py::object& broker, const py::object& prodid,
                 const py::object& bs, const py::object& price, const py::object& qty,
                 const py::object& timetype, const py::object& ordertype,
                 const py::object& daytrade);
py::str delete_order(const py::object& self, const py::object& broker, const py::object& orderid);
py::str may_day(const py::object& self, const py::object& broker, const py::object& orderid);
py::str cancel_all(const py::object& self, const py::object& broker, const py::object& orderid);
py::list get_account(const py::object& self, const py::object& broker, const py::object& orderid);
py::str future_rights(const py::object& self, const py::object& broker);
py::list get_in_stock(const py::object& self, const py::object& broker);
py::list get_unfinished(const py::object& self, const py::object& broker,
                        const py::object& orderid);
py::list match_account(const py::object& self, const py::object& broker,
                       const py::object& orderid);
py::list add_quote(const py::object& self, const py::object& broker, const py::object& orderid);

}  // namespace toolkit::simbrook_command
