// The trade records of `backlane_db`: one trade row written to the local
// table `Ruzaru`, and one trade row uploaded to the back-test service.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::trade_records {

namespace py = pybind11;

// Adds the row to `Ruzaru` in the file named by `db_path`: SerialNumber and
// Comment NULL, the thirteen texts bound. TypeError, before anything is
// opened, for a value that is not a str.
void insert_to_client_db(const py::dict& globals, const py::object& item, const py::object& odate,
                         const py::object& otime, const py::object& oprice,
                         const py::object& bors, const py::object& number,
                         const py::object& cdate, const py::object& ctime,
                         const py::object& cprice, const py::object& tax, const py::object& fee,
                         const py::object& pid, const py::object& id);

// After a login check that the service accepts, posts the trade with the
// stored account as `id` and returns the reply text; "-3" after printing
// "please login first" otherwise.
py::str insert_to_server_db(const py::dict& globals, const py::object& item,
                            const py::object& odate, const py::object& otime,
                            const py::object& oprice, const py::object& bors,
                            const py::object& number, const py::object& cdate,
                            const py::object& ctime, const py::object& cprice,
                            const py::object& tax, const py::object& fee, const py::object& pid);

}  // namespace toolkit::trade_records
