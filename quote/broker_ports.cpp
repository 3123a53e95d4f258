/*
 * Builds the broker_port dict from a fixed table of broker names and quote ports, and looks up a
 * broker's port in whatever broker_port a module dict holds at call time.
 */
#include "quote/broker_ports.hpp"

#include "common/globals.hpp"

namespace toolkit::quote {

namespace {

struct Entry {
    const char* broker;
    int port;
};

// Two entries share port 17789. The dict keeps this order.
constexpr Entry kBrokerPorts[] = {
    {"Simulator", 17788},      {"Capital", 17789},           {"Yuanta", 17792},
    {"Kgi", 17791},            {"Kgi_Future", 17790},        {"Masterlink_Future", 17794},
    {"Capital_Future", 17789}, {"Concord_Future", 17793},    {"Simulator_Stock", 17795},
    {"Sinopac_Future", 17796}, {"Yuanta_Future", 17797},
};

}  // namespace

py::dict make_broker_port() {
    py::dict table;
    for (const Entry& entry : kBrokerPorts) table[py::str(entry.broker)] = py::int_(entry.port);
    return table;
}

py::object broker_quote_port(const py::handle& module_globals, const py::handle& broker) {
    py::object table =
        module_global(py::reinterpret_borrow<py::dict>(module_globals), "broker_port");
    // PyObject_GetItem returns a new reference, which is stolen below, and works on any mapping
    // placed in broker_port. A null result means the Python error is already set.
    PyObject* port = PyObject_GetItem(table.ptr(), broker.ptr());
    if (port == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(port);
}

}  // namespace toolkit::quote
