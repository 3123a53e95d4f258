// The back-test service login of `backlane_db`: the credentials kept in the
// module globals `_host`, `_account` and `_pwd`, the login request, and the
// check that every upload and tick download repeats first.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace toolkit::service_login {

namespace py = pybind11;

// "http://" + host + path, as text concatenation makes it (TypeError when
// the host is not a str).
std::string service_url(const py::handle& host, const char* path);

// Stores the host, the account and the password digest, posts the login and
// prints "login success" for a code of 0 or more, "fail to login" otherwise.
void login(const py::dict& globals, const py::object& account, const py::object& pwd,
           const py::object& host);

// The service's login code for the stored credentials as an int, or -4
// without a request while no host is stored.
py::object check(const py::dict& globals);

// Calls the module's `_check`, as a script would see it now, and tells
// whether the service refused: prints "please login first" when it did.
bool refused(const py::dict& globals);

}  // namespace toolkit::service_login
