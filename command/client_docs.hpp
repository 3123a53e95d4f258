// Docstring texts that the two command clients share.
#pragma once

#include <string>

namespace toolkit::client_docs {

// `__SendMsg` of the client of `application` ("Tavrin", "Simbrook").
std::string send_msg(const char* application);

// `__IsMatchType`.
extern const char* const kIsMatchType;

// The order arguments after the side (price, qty, timetype, ordertype), a
// line each.
extern const char* const kOrderFields;

// The order-type rule, as an order method tells it.
extern const char* const kOrderRule;

}  // namespace toolkit::client_docs
