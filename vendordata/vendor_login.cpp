/*
 * Logs in to the vendor web service by posting an e-mail and a password digest as a form, and
 * answers the module's GetStatus. Login stores both values in the module globals before posting.
 * GetStatus first asks the trading application over a local exchange; when that gives no answer,
 * it repeats the stored login through digest_login.
 */
#include "vendordata/vendor_login.hpp"

#include "common/globals.hpp"
#include "common/output.hpp"
#include "common/pyclass.hpp"
#include "common/text.hpp"
#include "transport/digest.hpp"
#include "transport/exchange.hpp"
#include "transport/form_post.hpp"
#include "transport/hosts.hpp"

namespace toolkit::vendor_login {

namespace {

constexpr const char* kLoginPath = "/assets/api/tolvi/tav_login.php";
constexpr const char* kNoLogin = "請先登入或開啟Tavrin";

// The refusals the server names, by reply code.
const char* login_result(const py::handle& code) {
    static const struct {
        const char* code;
        const char* result;
    } kResults[] = {
        {"1", "1"},
        {"0", "資料庫異常"},
        {"2", "密碼錯誤"},
        {"3", "帳號錯誤"},
        {"6", "登入紀錄失敗，請聯絡客服人員"},
    };
    // A code outside the table, such as "5", maps to "-1"; code "1" maps to itself, the success
    // answer.
    for (const auto& entry : kResults) {
        if (value_equals(code, entry.code)) return entry.result;
    }
    return "-1";
}

// The status exchange read: "1", or "-1" after the message, or nothing
// when the fallback must run. Errors reach the caller.
const char* read_status(const py::dict& globals, StatusReading reading) {
    py::str reply = exchange(kTavrinPort, py::str("get_status"), ReplyForm::Single);
    py::object trimmed = reply.attr("strip")();
    // The whole trimmed reply is compared, so "1,a@b,x" counts as no login here and falls back to
    // the stored login.
    if (reading == StatusReading::BareOne) return value_equals(trimmed, "1") ? "1" : nullptr;
    py::list fields = split(trimmed, ",");
    // A two-field reply such as "1,a@b" prints the message and answers "-1" without trying the
    // stored login.
    if (py::len(fields) < 3) {
        print_line(py::str(kNoLogin));
        return "-1";
    }
    if (!value_equals(fields[0], "1")) return nullptr;
    // The digest is computed before either global is written, so a failure leaves both globals as
    // they were.
    py::str digest = password_digest(fields[2]);
    globals["_email"] = fields[1];
    globals["_passwd"] = digest;
    return "1";
}

}  // namespace

py::str digest_login(const py::handle& email, const py::handle& digest) {
    FormFields fields{
        {"email", py::reinterpret_borrow<py::object>(email)},
        {"passwd", py::reinterpret_borrow<py::object>(digest)},
        {"app", py::str("Tavrin")},
        {"ip", py::str(" ")},
    };
    py::str reply = form_post_text(vendor_url(kLoginPath), fields);
    py::list parts = split(reply.attr("strip")(), ",");
    // Only the first comma-separated field of the trimmed reply is mapped; any further fields are
    // ignored.
    return py::str(login_result(parts[0]));
}

py::str login(const py::dict& globals, const py::object& email, const py::object& passwd) {
    // The globals are written before the request, so even a refused login stays stored for the
    // GetStatus fallback.
    py::str digest = password_digest(passwd);
    globals["_email"] = email;
    globals["_passwd"] = digest;
    return digest_login(email, digest);
}

py::str get_status(const py::dict& globals, StatusReading reading) {
    try {
        if (const char* result = read_status(globals, reading)) return py::str(result);
    } catch (py::error_already_set& error) {
        // Any failure of the exchange counts as no answer; an interrupt or
        // an exit request goes on to the script.
        if (!error.matches(PyExc_Exception)) throw;
    }
    // Reached when read_status returned nullptr or raised an ordinary exception; an empty stored
    // e-mail means no login is kept.
    py::object email = module_global(globals, "_email");
    if (value_equals(email, "")) {
        print_line(py::str(kNoLogin));
        return py::str("-1");
    }
    return digest_login(email, module_global(globals, "_passwd"));
}

bool logged_in(const py::dict& globals) {
    return value_equals(module_global(globals, "GetStatus")(), "1");
}

void def_login(py::module_ m) {
    using namespace pybind11::literals;
    // The lambda captures the module dict, so Login writes the same globals that GetStatus later
    // reads.
    py::dict globals = m.attr("__dict__");
    def_function(
        m, "Login",
        [globals](py::object email, py::object passwd) { return login(globals, email, passwd); },
        "Logs in to the vendor web service and keeps the login for GetStatus; returns \"1\", "
        "the service's message (\"密碼錯誤\": wrong password, \"帳號錯誤\": unknown account, "
        "...) or \"-1\".\n\n"
        "email: the account's e-mail address. passwd: its password, sent as a SHA-512 digest.",
        "email"_a, "passwd"_a);
}

}  // namespace toolkit::vendor_login
