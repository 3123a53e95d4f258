/*
 * Implements the Simbrook command client's methods. Each method builds a text command, sends it to
 * kPort through exchange, and returns the reply text or its lines. send_msg lets flag choose the
 * reply mode, and every other method reads a single reply datagram. order checks the order-type
 * rule first and sends nothing when it fails. get_account also keeps only the lines of the given
 * order id.
 */
#include "command/simbrook_command.hpp"

#include "command/order_rule.hpp"
#include "command/record_line.hpp"
#include "common/text.hpp"
#include "transport/app_check.hpp"
#include "transport/exchange.hpp"

namespace toolkit::simbrook_command {

namespace {

// Every request is answered by one datagram. The methods run the exchange
// behind `__SendMsg` and the rule behind `__IsMatchType` directly.
py::str send(const py::object&, const py::handle& msg) {
    // self is not used; every request goes to the fixed kPort.
    return exchange(kPort, msg, ReplyForm::Single);
}

py::str keyword_request(const py::object& self, const char* keyword, const py::object& arg) {
    // For example, keyword "Delete" and arg "123" give the request "Delete 123".
    return send(self, concat({py::str(keyword), py::str(" "), arg}));
}

// The reply split at every "\n", empty lines kept.
py::list lines_of(const py::handle& reply) { return split(reply, "\n"); }

// The simulator's day-trade flag is the reverse of the script's: "0" and
// "1" are exchanged, anything else goes as it is.
py::object exchanged_daytrade(const py::object& daytrade) {
    // For example, the script's "0" is sent as "1"; a value like "2" or a non-text value goes
    // unchanged.
    if (value_equals(daytrade, py::str("0"))) return py::str("1");
    if (value_equals(daytrade, py::str("1"))) return py::str("0");
    return daytrade;
}

}  // namespace

void init(const py::object&) { listing_text(kSimbrookListing); }

py::str send_msg(const py::object&, const py::object& msg, const py::object& flag) {
    return exchange(kPort, msg, reply_mode(flag));
}

bool is_match_type(const py::object&, const py::object& ot, const py::object& tt) {
    return toolkit::is_match_type(ot, tt);
}

py::object order(const py::object& self, const py::object&, const py::object& prodid,
                 const py::object& bs, const py::object& price, const py::object& qty,
                 const py::object& timetype, const py::object& ordertype,
                 const py::object& daytrade) {
    if (!toolkit::is_match_type(ordertype, timetype)) {
        return py::str(kOrderRuleMessage);
    }
    // Any bs other than exactly "B" becomes "Sell".
    py::str side(value_equals(bs, py::str("B")) ? "Buy" : "Sell");
    py::str blank(" ");
    // Note that ordertype comes before timetype. For example, TXF, B, 17000, 1, ROD, LMT and
    // daytrade "0" give "Order TXF Buy 17000 1 LMT ROD 1" after the next line.
    py::str request = concat({py::str("Order "), prodid, blank, side, blank, price, blank, qty,
                              blank, ordertype, blank, timetype});
    request = concat({request, blank, exchanged_daytrade(daytrade)});
    return send(self, request);
}

py::str delete_order(const py::object& self, const py::object&, const py::object& orderid) {
    return keyword_request(self, "Delete", orderid);
}

py::str may_day(const py::object& self, const py::object&, const py::object& orderid) {
    return keyword_request(self, "MayDay", orderid);
}

py::str cancel_all(const py::object& self, const py::object&, const py::object& orderid) {
    return keyword_request(self, "CancelALL", orderid);
}

py::list get_account(const py::object& self, const py::object&, const py::object& orderid) {
    py::list kept;
    // Keeps the reply lines whose first field equals orderid, or every line when orderid is "All".
    for (const py::handle& line : lines_of(keyword_request(self, "OnAccount", orderid))) {
        if (matches_order(line, orderid)) kept.append(line);
    }
    return kept;
}

py::str future_rights(const py::object& self, const py::object&) {
    return send(self, py::str("FutureRights"));
}

py::list get_in_stock(const py::object& self, const py::object&) {
    // The open-interest request always asks for "all"; no order id is taken.
    return lines_of(send(self, py::str("OnOpenInterest all")));
}

py::list get_unfinished(const py::object& self, const py::object&, const py::object& orderid) {
    return lines_of(keyword_request(self, "GetUnfinished", orderid));
}

py::list match_account(const py::object& self, const py::object&, const py::object& orderid) {
    return lines_of(keyword_request(self, "MatchAccount", orderid));
}

py::list add_quote(const py::object& self, const py::object&, const py::object& orderid) {
    return lines_of(keyword_request(self, "AddQuote", orderid));
}

}  // namespace toolkit::simbrook_command
