#include "vendordata/market_info.hpp"

#include "command/exchange.hpp"
#include "common/text.hpp"
#include "vendordata/form_post.hpp"
#include "vendordata/vendor_host.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::market_info {

namespace {

constexpr const char* kMarketInfoPath = "/assets/api/tolvi/marketinfo/fetchmarketinfo.php";

}  // namespace

py::object fetch_market_info(const py::dict& globals, const py::object& table,
                             const py::object& arg1, const py::object& arg2,
                             const py::object& arg3) {
    if (!vendor_login::logged_in(globals)) return py::str("0");
    FormFields fields{{"table", table}, {"arg1", arg1}, {"arg2", arg2}, {"arg3", arg3}};
    py::str reply = form_post_text(vendor_url(kMarketInfoPath), fields);
    py::list rows;
    for (const py::handle& line : reply_lines(reply)) rows.append(split(line, ","));
    return std::move(rows);
}

}  // namespace toolkit::market_info
