/*
 * Implements the SimbrookQuote methods. init checks that the simulator appears in the task
 * listing. Describe sets port, topic and product list on the object and returns its ReceiveMQ
 * generator. DescribeLast takes the first row that Describe yields, ends the subscription through
 * EndDescribe and closes the iterator.
 */
#include "quote/simbrook_quote.hpp"

#include "common/generator.hpp"
#include "quote/names.hpp"
#include "quote/simulator_feed.hpp"
#include "quote/table_names.hpp"
#include "transport/app_check.hpp"

namespace toolkit::simbrook_quote {

namespace {

// Fails with CalledProcessError when no line of the listing names the
// simulator (findstr's status 1).
constexpr const char* kListing = "tasklist | findstr Simbrook";

}  // namespace

void init(const py::object&) { listing_text(kListing); }

py::object receive_mq(const py::object& self) { return quote::simulator_rows(self); }

py::object describe(const py::object& self, const py::object&, const py::object& table,
                    const py::object& prod) {
    py::object topic = quote::simulator_topic(table);
    py::setattr(self, quote::names::port(), py::int_(kPort));
    py::setattr(self, quote::names::table(), topic);
    py::setattr(self, quote::names::prod_list(), prod.attr("split")(","));
    // Called through the attribute, so a ReceiveMQ replaced on the object or its class is the one
    // used.
    return self.attr("ReceiveMQ")();
}

void end_describe(const py::object& self) {
    py::setattr(self, quote::names::is_quote(), py::bool_(false));
}

py::object describe_last(const py::object& self, const py::object& broker,
                         const py::object& table, const py::object& prod) {
    // Taken as a `for` loop takes it: a list from a script's Describe too.
    PyObject* iterator =
        PyObject_GetIter(self.attr("Describe")(broker, quote::simulator_topic(table), prod).ptr());
    if (iterator == nullptr) throw py::error_already_set();
    auto rows = py::reinterpret_steal<py::object>(iterator);
    PyObject* row = PyIter_Next(rows.ptr());
    if (row == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // With no row the result is None, for example when a script's Describe returned an empty
        // list.
        return py::none();
    }
    py::object first = py::reinterpret_steal<py::object>(row);
    // EndDescribe clears the flag before the iterator is closed.
    self.attr("EndDescribe")();
    close_iterator(rows);
    return first;
}

}  // namespace toolkit::simbrook_quote
