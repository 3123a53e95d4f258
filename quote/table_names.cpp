/*
 * Translates a table name into the simulator's topic by scanning a fixed three-entry table in
 * order.
 */
#include "quote/table_names.hpp"

#include "common/text.hpp"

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
        if (value_equals(table, mapping.table)) return py::str(mapping.topic);
    }
    // With no match, the caller's own object comes back unchanged, whatever its type.
    return table;
}

}  // namespace toolkit::quote
