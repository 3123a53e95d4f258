// The reader of the back-test server's reply lines: any str, including lone
// surrogates and every code point width, is either one trade-row insert with
// a value per named column, or no insert at all.
#include <pybind11/embed.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "backtest/trade_row_insert.hpp"
#include "backtest/trade_table.hpp"
#include "fuzz/embedded_python.hpp"

namespace py = pybind11;
using namespace toolkit;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_python();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    py::gil_scoped_acquire gil;
    // Bytes that are not UTF-8 become lone surrogates, as a script's own str may hold.
    py::object line = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size), "surrogateescape"));
    if (!line) throw py::error_already_set();

    bool blank = trade_row_insert::is_blank(line);
    std::optional<trade_row_insert::TradeRow> row;
    try {
        row = trade_row_insert::read(line);
    } catch (py::error_already_set& e) {
        // A quoted text with a lone surrogate has no UTF-8 to bind.
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return 0;
    }
    fuzz::require(!PyErr_Occurred(), "an error left set by a reader that returned");
    if (!row) return 0;

    fuzz::require(!blank, "a blank line read as an insert");
    fuzz::require(!row->columns.empty(), "an insert without columns");
    fuzz::require(row->columns.size() == row->values.size(), "columns and values differ in number");
    for (size_t i = 0; i < row->columns.size(); ++i) {
        const auto& known = trade_table::kColumns;
        fuzz::require(std::any_of(known.begin(), known.end(),
                                  [&](const char* name) { return row->columns[i] == name; }),
                      "a column the table does not have");
        fuzz::require(std::count(row->columns.begin(), row->columns.end(), row->columns[i]) == 1,
                      "a column named twice");
        if (row->values[i]) {
            fuzz::require(!row->values[i]->empty(), "an empty text instead of NULL");
            fuzz::require(row->values[i]->find('\'') == std::string::npos, "a quote inside a value");
        }
    }
    return 0;
}
