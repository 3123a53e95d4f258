/*
 * Holds the docstring texts shared by the command clients. send_msg builds the __SendMsg text with
 * the application name inserted. The three constants hold fixed texts about the order-type rule
 * and the order arguments.
 */
#include "command/client_docs.hpp"

namespace toolkit::client_docs {

std::string send_msg(const char* application) {
    // For example, "Tavrin" gives "Sends msg (text) as one datagram to Tavrin's command port ...".
    return std::string("Sends msg (text) as one datagram to ") + application +
           "'s command port and returns the reply text, line feeds stripped from both "
           "ends.\n\n"
           "flag: 0 reads one reply datagram; any other value reads datagrams up to the one "
           "that is \"over\".";
}

const char* const kIsMatchType =
    "The order-type rule: True when the order type ot is \"LMT\" and the time-in-force tt "
    "is \"ROD\", or ot is \"MKT\" and tt is \"IOC\" or \"FOK\"; False otherwise.";

const char* const kOrderFields =
    "price, qty: price and quantity as text, e.g. \"17000\", \"1\".\n"
    "timetype: time-in-force, \"ROD\" (rest of day), \"IOC\" (immediate or cancel) or "
    "\"FOK\" (fill or kill).\n"
    "ordertype: order type, \"LMT\" (limit) or \"MKT\" (market).\n";

// The quoted message repeats kOrderRuleMessage of order_rule.cpp; the two must be changed
// together.
const char* const kOrderRule =
    "LMT goes only with ROD and MKT only with IOC or FOK: another pair returns \"LMT for "
    "ROD, MKT for IOC/FOK\" and sends nothing.";

}  // namespace toolkit::client_docs
