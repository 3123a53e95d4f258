#include "quote/table_names.hpp"

namespace toolkit::quote {

namespace {

struct Mapping {
    const char* table;
    const char* topic;
};

constexpr Mapping kTopics[] = {
    {"match", "I020"},
    {"commission", "I030"},
    {"updn5", "I080"},
};

}  // namespace

py::object simulator_topic(const py::object& table) {
    for (const Mapping& mapping : kTopics) {
        int equal = PyObject_RichCompareBool(table.ptr(), py::str(mapping.table).ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return py::str(mapping.topic);
    }
    return table;
}

}  // namespace toolkit::quote
