#include "command/order_rule.hpp"

namespace toolkit {

const char* const kOrderRuleMessage = "LMT for ROD, MKT for IOC/FOK";

namespace {

bool equals(const py::handle& value, const char* text) {
    int equal = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0;
}

}  // namespace

bool is_match_type(const py::handle& ordertype, const py::handle& timetype) {
    if (equals(ordertype, "LMT")) return equals(timetype, "ROD");
    if (equals(ordertype, "MKT")) return equals(timetype, "IOC") || equals(timetype, "FOK");
    return false;
}

}  // namespace toolkit
