#include "command/tav_command.hpp"

#include "command/app_check.hpp"
#include "command/exchange.hpp"
#include "command/order_rule.hpp"
#include "command/record_line.hpp"
#include "common/text.hpp"

namespace toolkit::tav_command {

namespace {

// Requests go through the object's own `__SendMsg`, as the class's methods
// call it, so a script that replaces it on the object or class is heard.
py::str send(const py::object& self, const py::handle& msg, int flag) {
    return self.attr("_TavCommand__SendMsg")(msg, flag);
}

bool contains(const py::handle& text, const char* part) {
    int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

py::list account_lines(const py::object& self, const py::object& broker,
                       const py::object& orderid) {
    return reply_lines(send(self, concat({broker, py::str(" "), orderid}), 1));
}

py::list marked_lines(const py::object& self, const py::object& broker,
                      const py::object& orderid, const char* marker) {
    py::list kept;
    for (const py::handle& line : account_lines(self, broker, orderid)) {
        if (contains(line, marker) && matches_order(line, orderid)) kept.append(line);
    }
    return kept;
}

}  // namespace

void init(const py::object&, const py::object& module_globals) {
    check_tavrin_running(module_globals);
}

py::str send_msg(const py::object&, const py::object& msg, const py::object& flag) {
    return exchange(kPort, msg, reply_mode(flag));
}

bool is_match_type(const py::object&, const py::object& ot, const py::object& tt) {
    return toolkit::is_match_type(ot, tt);
}

py::object order(const py::object& self, const py::object& broker, const py::object& prodid,
                 const py::object& bs, const py::object& price, const py::object& qty,
                 const py::object& timetype, const py::object& ordertype,
                 const py::object& daytrade, const py::object& anc) {
    bool under_rule = contains(broker, "Future") || value_equals(broker, py::str("Simulator"));
    if (under_rule && !py::bool_(self.attr("_TavCommand__IsMatchType")(ordertype, timetype))) {
        return py::str(kOrderRuleMessage);
    }
    py::str blank(" ");
    py::str request = concat({broker, blank, prodid, blank, bs, blank, price, blank, qty, blank,
                              timetype, blank, ordertype, blank, daytrade, blank, anc});
    return send(self, request.attr("strip")(), 0);
}

py::str delete_order(const py::object& self, const py::object& broker,
                     const py::object& orderid) {
    return send(self, concat({broker, py::str(" Delete "), orderid}), 0);
}

py::list get_account(const py::object& self, const py::object& broker,
                     const py::object& orderid) {
    py::list kept;
    py::str over("over");
    for (const py::handle& line : account_lines(self, broker, orderid)) {
        if (value_equals(line, over)) break;
        if (matches_order(line, orderid)) kept.append(line);
    }
    return kept;
}

py::list match_account(const py::object& self, const py::object& broker,
                       const py::object& orderid) {
    return marked_lines(self, broker, orderid, "成交");
}

py::list get_unfinished(const py::object& self, const py::object& broker,
                        const py::object& orderid) {
    return marked_lines(self, broker, orderid, "委託");
}

py::list get_in_stock(const py::object& self, const py::object& broker,
                      const py::object& prodid) {
    py::object request = concat({broker, py::str("-"), prodid}).attr("strip")("-");
    py::list lines = reply_lines(send(self, request, 1));
    Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    if (value_equals(lines[count - 1], py::str("over"))) {
        if (PyList_SetSlice(lines.ptr(), count - 1, count, nullptr) != 0) {
            throw py::error_already_set();
        }
    }
    return lines;
}

py::str future_rights(const py::object& self, const py::object& broker) {
    return send(self, concat({broker, py::str(" GetEquity")}), 0);
}

void add_quote(const py::object& self, const py::object& broker, const py::object& symbols,
               const py::object& append) {
    py::str head = concat({broker, py::str(" AddQuote ")});
    py::object packed = symbols.attr("replace")(" ", "");
    int on = PyObject_IsTrue(append.ptr());
    if (on < 0) throw py::error_already_set();
    send(self, concat({head, packed, py::str(on ? " 1" : " 0")}), 0);
}

}  // namespace toolkit::tav_command
