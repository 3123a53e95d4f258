/*
 * Sends order, cancel, quote and account commands to the trading application's command port
 * through `exchange`, and returns its reply either as one string or as a list of lines. Each
 * request is built by joining the caller's Python values with spaces or fixed keywords. Requests
 * built from mixed text go through `Utf8Join`, and the order request goes through `concat`. The
 * account queries share one request, "broker orderid", and differ only in how they filter the
 * listed reply lines. `init` runs only the running-application check, and the other methods keep
 * no state between calls.
 */
#include "command/tav_command.hpp"

#include "command/order_rule.hpp"
#include "command/record_line.hpp"
#include "common/text.hpp"
#include "transport/app_check.hpp"
#include "transport/exchange.hpp"
#include "transport/hosts.hpp"

namespace toolkit::tav_command {

namespace {

// The methods run the exchange behind `__SendMsg` and the rule behind
// `__IsMatchType` directly: the round trip is the hot path of every method.
py::str send(const py::handle& msg, ReplyForm reply) {
    // Takes a Python string that is already built, such as the stripped order request.
    return exchange(kTavrinPort, msg, reply);
}

// Sends the UTF-8 bytes that `Utf8Join` gathered.
py::str send(const Utf8Join& request, ReplyForm reply) {
    return exchange(kTavrinPort, request.bytes(), reply);
}

// Tests for a substring when `text` is a str; `PySequence_Contains` returns -1 with a Python error
// set, which is raised here.
bool contains(const py::handle& text, const char* part) {
    int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// Sends the request "broker orderid" and splits the listed reply into lines.
py::list account_lines(const py::object& broker, const py::object& orderid) {
    return reply_lines(send(Utf8Join().text(broker).raw(" ").text(orderid), ReplyForm::Listed));
}

// Keeps each line that contains `marker` and matches `orderid`. Unlike `get_account`, it reads to
// the end rather than stopping at an "over" line.
py::list marked_lines(const py::object& broker, const py::object& orderid,
                      const char* marker) {
    py::list kept;
    for (const py::handle& line : account_lines(broker, orderid)) {
        if (contains(line, marker) && matches_order(line, orderid)) kept.append(line);
    }
    return kept;
}

}  // namespace

void init(const py::object&, const py::object& module_globals) {
    check_tavrin_running(module_globals);
}

// The reply form comes from `flag` through `reply_mode`.
py::str send_msg(const py::object&, const py::object& msg, const py::object& flag) {
    return exchange(kTavrinPort, msg, reply_mode(flag));
}

bool is_match_type(const py::object&, const py::object& ot, const py::object& tt) {
    return toolkit::is_match_type(ot, tt);
}

py::object order(const py::object&, const py::object& broker, const py::object& prodid,
                 const py::object& bs, const py::object& price, const py::object& qty,
                 const py::object& timetype, const py::object& ordertype,
                 const py::object& daytrade, const py::object& anc) {
    // The type rule applies only to a broker containing "Future" or equal to "Simulator". A
    // failing pair returns the rule message and sends nothing.
    bool under_rule = contains(broker, "Future") || value_equals(broker, py::str("Simulator"));
    if (under_rule && !toolkit::is_match_type(ordertype, timetype)) {
        return py::str(kOrderRuleMessage);
    }
    // All nine fields are joined by single spaces, and `strip` then removes leading and trailing
    // whitespace, such as the space before an empty `anc`.
    py::str blank(" ");
    py::str request = concat({broker, blank, prodid, blank, bs, blank, price, blank, qty, blank,
                              timetype, blank, ordertype, blank, daytrade, blank, anc});
    return send(request.attr("strip")(), ReplyForm::Single);
}

py::str delete_order(const py::object&, const py::object& broker,
                     const py::object& orderid) {
    // Sends the request "broker Delete orderid".
    return send(Utf8Join().text(broker).raw(" Delete ").text(orderid), ReplyForm::Single);
}

py::list get_account(const py::object&, const py::object& broker,
                     const py::object& orderid) {
    py::list kept;
    py::str over("over");
    for (const py::handle& line : account_lines(broker, orderid)) {
        // Lines after the first "over" line are ignored, and the "over" line itself is never kept.
        if (value_equals(line, over)) break;
        if (matches_order(line, orderid)) kept.append(line);
    }
    return kept;
}

py::list match_account(const py::object&, const py::object& broker,
                       const py::object& orderid) {
    return marked_lines(broker, orderid, "成交");
}

py::list get_unfinished(const py::object&, const py::object& broker,
                        const py::object& orderid) {
    return marked_lines(broker, orderid, "委託");
}

py::list get_in_stock(const py::object&, const py::object& broker,
                      const py::object& prodid) {
    // Sends the request "broker-prodid"; stripping "-" removes the dangling dash left by an empty
    // `prodid`.
    py::object request = concat({broker, py::str("-"), prodid}).attr("strip")("-");
    py::list lines = reply_lines(send(request, ReplyForm::Listed));
    Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    // Only a final line that is exactly "over" is dropped.
    if (value_equals(lines[count - 1], py::str("over"))) {
        // Setting the slice to null deletes it, which removes the last item in place.
        if (PyList_SetSlice(lines.ptr(), count - 1, count, nullptr) != 0) {
            throw py::error_already_set();
        }
    }
    return lines;
}

py::str future_rights(const py::object&, const py::object& broker) {
    // Sends the request "broker GetEquity".
    return send(Utf8Join().text(broker).raw(" GetEquity"), ReplyForm::Single);
}

void add_quote(const py::object&, const py::object& broker, const py::object& symbols,
               const py::object& append) {
    Utf8Join request;
    // All spaces are removed from `symbols`, so "A, B" is sent as "A,B".
    request.text(broker).raw(" AddQuote ").text(symbols.attr("replace")(" ", ""));
    // Uses Python truthiness, where -1 means the truth test raised; the reply is discarded.
    int on = PyObject_IsTrue(append.ptr());
    if (on < 0) throw py::error_already_set();
    send(request.raw(on ? " 1" : " 0"), ReplyForm::Single);
}

}  // namespace toolkit::tav_command
