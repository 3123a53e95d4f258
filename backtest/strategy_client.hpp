// The back-test strategy client of `Backlane`: the methods of the class
// `Backlane`, which run one of four strategies on the back-test server and,
// in the local mode, print and store the trades it sends back, and the
// module function `gettick`, which fetches tick text from the tick file
// server.
//
// Both servers are settings (transport/hosts): BACKLANE_SERVER_HOST and
// BACKLANE_TICK_HOST. Both are reached over plain HTTP.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::strategy_client {

namespace py = pybind11;

// Stores `type` in the instance's `type_`; it picks the mode at each call.
void init(const py::object& self, const py::object& type);

void strategy1(const py::object& self, const py::object& user, const py::object& product,
               const py::object& time_start, const py::object& time_end,
               const py::object& judge_start, const py::object& judge_end,
               const py::object& loss);
void strategy2(const py::object& self, const py::object& user, const py::object& product,
               const py::object& time_start, const py::object& time_end,
               const py::object& judge_start, const py::object& judge_end,
               const py::object& trend, const py::object& loss);
void strategy3_1(const py::object& self, const py::object& user, const py::object& product,
                 const py::object& time_start, const py::object& time_end,
                 const py::object& judge_start, const py::object& ma, const py::object& loss);
void strategy3_2(const py::object& self, const py::object& user, const py::object& product,
                 const py::object& time_start, const py::object& time_end,
                 const py::object& rate_time1, const py::object& rate_time2,
                 const py::object& rate_time3, const py::object& ma, const py::object& loss);

// Prints each line of `rec` and stores the trade-row inserts among them in
// the file named by `db_path`, one committed row per line. A blank line
// stores nothing; a line of any other form raises ValueError after it is
// printed, and the lines after it are neither printed nor stored.
void add_column(const py::dict& globals, const py::object& self, const py::object& rec);

// The tick text for the fields date, table and product, whole.
py::str gettick(const py::object& date, const py::object& table, const py::object& product);

}  // namespace toolkit::strategy_client
