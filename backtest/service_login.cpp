/*
 * Keeps the login credentials in the module's globals and sends them to the service. `login`
 * stores the host, account and password digest, posts them and prints whether the code is
 * negative. `check` repeats the post from the stored values. `refused` calls the module's `_check`
 * and prints a notice when its result is below zero.
 */
#include "backtest/service_login.hpp"

#include "common/globals.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "transport/digest.hpp"
#include "transport/form_post.hpp"

namespace toolkit::service_login {

namespace {

constexpr const char* kLoginPath = "/backLane/login.php";

// Compares with Python's `<`, so any object that the reply or `_check` returns works; a result of
// -1 means a Python error is pending, hence the rethrow.
bool is_negative(const py::handle& code) {
    int below = PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    return below != 0;
}

// Posts the stored credentials to the stored host; the reply read as int()
// reads text (white space around the number ignored, ValueError otherwise).
py::object login_code(const py::dict& globals) {
    std::string url = service_url(module_global(globals, "_host"), kLoginPath);
    FormFields fields = {{"account", module_global(globals, "_account")},
                         {"pwd", module_global(globals, "_pwd")}};
    py::str reply = form_post_text(url, fields);
    PyObject* code = PyLong_FromUnicodeObject(reply.ptr(), 10);
    if (code == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(code);
}

}  // namespace

std::string service_url(const py::handle& host, const char* path) {
    return Utf8Join().raw("http://").text(host).raw(path).bytes();
}

void login(const py::dict& globals, const py::object& account, const py::object& pwd,
           const py::object& host) {
    // The digest first: a password that cannot be digested changes nothing.
    py::str digest = password_digest(pwd);
    // Stored before the post because login_code reads them back from the globals; a post that
    // fails still leaves them stored.
    globals["_host"] = host;
    globals["_account"] = account;
    globals["_pwd"] = digest;
    print_line(py::str(is_negative(login_code(globals)) ? "fail to login" : "login success"));
}

py::object check(const py::dict& globals) {
    // Without a host no request is made, and -4 is below zero, so `refused` prints its notice.
    if (value_equals(module_global(globals, "_host"), "")) return py::int_(-4);
    return login_code(globals);
}

bool refused(const py::dict& globals) {
    if (!is_negative(module_global(globals, "_check")())) return false;
    print_line(py::str("please login first"));
    return true;
}

}  // namespace toolkit::service_login
