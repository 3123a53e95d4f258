// Login to the vendor web service and the login-status query to the trading
// application, for a module that keeps the login in its globals `_email`
// (the e-mail) and `_passwd` (the password digest, never the password).
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::vendor_login {

namespace py = pybind11;

// The login request with an e-mail and an already computed password digest;
// stores nothing. Returns "1", the server's message for its refusal, or "-1".
py::str digest_login(const py::handle& email, const py::handle& digest);

// Login(email, passwd): stores the e-mail and the digest in `globals`, then
// logs in with them.
py::str login(const py::dict& globals, const py::object& email, const py::object& passwd);

// How a module reads the trading application's reply to "get_status".
enum class StatusReading {
    // "1", the e-mail and the password (three fields or more) is a login,
    // taken over into the globals; fewer than three fields is no login
    // (the message, "-1", no fallback); anything else falls back.
    TakeOver,
    // Only a reply that is exactly "1" once trimmed is a login; nothing is
    // read from it or stored. Anything else falls back.
    BareOne,
};

// GetStatus(): the status exchange with the trading application, read as
// `reading` says; when it gives no answer (its errors included), repeats
// the stored login, or prints the message and answers "-1" without one.
py::str get_status(const py::dict& globals, StatusReading reading = StatusReading::TakeOver);

// Calls the module's own `GetStatus` (as looked up at the call, so a script
// that replaces it is heard) and tells whether it answered exactly "1".
bool logged_in(const py::dict& globals);

// Registers Login(email, passwd) over the module's own _email and _passwd.
void def_login(py::module_ m);

}  // namespace toolkit::vendor_login
