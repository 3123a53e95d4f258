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

// GetStatus(): takes the login of the trading application when it reports
// one, else repeats the stored login.
py::str get_status(const py::dict& globals);

// Calls the module's own `GetStatus` (as looked up at the call, so a script
// that replaces it is heard) and tells whether it answered exactly "1".
bool logged_in(const py::dict& globals);

// A module global by name; NameError when the script deleted it.
py::object global(const py::dict& globals, const char* name);

}  // namespace toolkit::vendor_login
