/*
 * Checks an order-type and time-in-force pair: LMT passes only with ROD, MKT only with IOC or FOK,
 * and any other order type fails.
 */
#include "command/order_rule.hpp"

#include "common/text.hpp"

namespace toolkit {

const char* const kOrderRuleMessage = "LMT for ROD, MKT for IOC/FOK";

bool is_match_type(const py::handle& ordertype, const py::handle& timetype) {
    if (value_equals(ordertype, "LMT")) return value_equals(timetype, "ROD");
    if (value_equals(ordertype, "MKT")) return value_equals(timetype, "IOC") || value_equals(timetype, "FOK");
    return false;
}

}  // namespace toolkit
