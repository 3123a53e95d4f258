/*
 * Posts a market-information query of four form fields to the vendor service and turns the reply
 * into rows: one list per line, each split at commas. Without a login it returns "0" and sends
 * nothing.
 */
#include "vendordata/market_info.hpp"

#include "common/parse.hpp"
#include "common/text.hpp"
#include "transport/form_post.hpp"
#include "transport/hosts.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::market_info {

namespace {

constexpr const char* kMarketInfoPath = "/assets/api/tolvi/marketinfo/fetchmarketinfo.php";

}  // namespace

py::list read_rows(std::string_view body) {
    Utf8Text text(body);
    std::string_view reply = parse::strip(body, '\n');
    GcPause pause;
    // The list is sized by counting first, so each slot is filled by PyList_SET_ITEM, which takes
    // over the reference that release() gives up.
    py::list rows(parse::count_pieces(reply, "\n"));
    Py_ssize_t i = 0;
    for (parse::Pieces lines(reply, "\n"); !lines.done();) {
        PyList_SET_ITEM(rows.ptr(), i++, text.split(lines.next(), ",").release().ptr());
    }
    return rows;
}

py::object fetch_market_info(const py::dict& globals, const py::object& table,
                             const py::object& arg1, const py::object& arg2,
                             const py::object& arg3) {
    if (!vendor_login::logged_in(globals)) return py::str("0");
    FormFields fields{{"table", table}, {"arg1", arg1}, {"arg2", arg2}, {"arg3", arg3}};
    return read_rows(form_post(vendor_url(kMarketInfoPath), fields));
}

}  // namespace toolkit::market_info
