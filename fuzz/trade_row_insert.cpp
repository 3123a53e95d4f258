// The reader of the back-test server's reply lines: any bytes are either one
// trade-row insert with a value per named column, each a view into the line,
// or no insert at all; white space is what str.isspace says it is.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "backtest/trade_row_insert.hpp"
#include "backtest/trade_table_layout.hpp"
#include "fuzz/embedded_python.hpp"

namespace py = pybind11;
using namespace toolkit;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_python();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    bool blank = trade_row_insert::is_blank(line);

    // The client reuses one row for every line of a reply.
    static trade_row_insert::TradeRow reused;
    trade_row_insert::TradeRow row;
    bool accepted = trade_row_insert::read(line, row);
    fuzz::require(trade_row_insert::read(line, reused) == accepted &&
                      reused.columns == row.columns && reused.values == row.values,
                  "a reused row reads differently");

    {
        py::gil_scoped_acquire gil;
        PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(size), nullptr);
        if (text) {
            bool isspace = PyUnicode_GET_LENGTH(text) == 0 ||
                           py::reinterpret_steal<py::object>(text).attr("isspace")().cast<bool>();
            fuzz::require(blank == isspace, "blank where str.isspace disagrees");
        } else {
            PyErr_Clear();
        }
    }

    if (!accepted) return 0;
    fuzz::require(!blank, "a blank line read as an insert");
    fuzz::require(!row.columns.empty(), "an insert without columns");
    fuzz::require(row.columns.size() == row.values.size(), "columns and values differ in number");
    const auto& known = trade_table::kColumns;
    for (size_t i = 0; i < row.columns.size(); ++i) {
        fuzz::require(row.columns[i] < known.size(), "a column the table does not have");
        fuzz::require(std::count(row.columns.begin(), row.columns.end(), row.columns[i]) == 1,
                      "a column named twice");
        if (!row.values[i]) continue;
        std::string_view value = *row.values[i];
        fuzz::require(!value.empty(), "an empty text instead of NULL");
        fuzz::require(value.data() >= line.data() && value.data() + value.size() <= line.data() + size,
                      "a value outside the line");
        fuzz::require(value.find('\'') == std::string_view::npos, "a quote inside a value");
    }
    return 0;
}
