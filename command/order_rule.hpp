// The order-type rule: "LMT" goes only with time-in-force "ROD", "MKT" only
// with "IOC" or "FOK". Compared by the interpreter's equality, so values that
// are not text simply fail the rule.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit {

namespace py = pybind11;

// The rule's message, returned in place of a reply when an order fails it.
extern const char* const kOrderRuleMessage;

bool is_match_type(const py::handle& ordertype, const py::handle& timetype);

}  // namespace toolkit
