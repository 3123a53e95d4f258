/*
 * Implements TavQuote's methods, mostly as forwarders. Construction checks that the trading
 * application runs, then clears the context. Describe hands off to the subscription generator, and
 * EndDescribe clears the flag that the watcher polls. DescribeLast builds a key and asks __GetLast
 * for one reply, split on commas. Subscribe and SubscribeLast call back through the object's
 * Python attributes, so an override of Describe or DescribeLast is the one used.
 */
#include "quote/tav_quote.hpp"

#include "common/text.hpp"
#include "quote/broker_ports.hpp"
#include "quote/last_quote.hpp"
#include "quote/live_phase.hpp"
#include "quote/names.hpp"
#include "quote/subscription.hpp"
#include "quote/watcher.hpp"
#include "transport/app_check.hpp"

namespace toolkit::tav_quote {

namespace {

// Last-quote requests go to the port 1000 below the broker's quote port.
constexpr int kLastQuoteOffset = 1000;

}  // namespace

void init(const py::object& self, const py::object& module_globals) {
    check_tavrin_running(module_globals);
    // This runs after the check, so when that `exit` returns, the object is still built, with no
    // context.
    py::setattr(self, quote::names::context(), py::none());
}

void check_leaving(const py::object& self, const py::object& context) {
    quote::check_leaving(self, context);
}

py::object receive_mq(const py::object& self) { return quote::live_rows(self); }

py::str get_last(const py::object&, const py::object& port, const py::object& key) {
    return quote::last_quote(port, key);
}

py::object describe(const py::object& self, const py::object& module_globals,
                    const py::object& broker, const py::object& table, const py::object& prod) {
    return quote::subscription_rows(self, module_globals, broker, table, prod);
}

py::object subscribe(const py::object& self, const py::object& broker, const py::object& table,
                     const py::object& prod) {
    return self.attr("Describe")(broker, table, prod);
}

void end_describe(const py::object& self) {
    // The watcher sees the cleared flag within about a second and shuts the live phase's context
    // down.
    py::setattr(self, quote::names::is_quote(), py::bool_(false));
}

py::object describe_last(const py::object& self, const py::object& module_globals,
                         const py::object& broker, const py::object& table,
                         const py::object& prod) {
    // This is Python-level subtraction on the looked-up port; a quote port of 5000 gives 4000.
    py::object port = quote::broker_quote_port(module_globals, broker) - py::int_(kLastQuoteOffset);
    // The key joins table and product with an underscore; "match" and "2330" give "match_2330".
    py::str key = concat({table, py::str("_"), prod});
    // The mangled name is looked up on the object, so a replaced __GetLast is used.
    py::object reply = self.attr("_TavQuote__GetLast")(port, key);
    return split(reply, ",");
}

py::object subscribe_last(const py::object& self, const py::object& broker,
                          const py::object& table, const py::object& prod) {
    return self.attr("DescribeLast")(broker, table, prod);
}

}  // namespace toolkit::tav_quote
