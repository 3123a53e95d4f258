#include "common/output.hpp"

namespace toolkit {

void print_line(const py::handle& text) {
    py::module_::import("builtins").attr("print")(text);
}

}  // namespace toolkit
