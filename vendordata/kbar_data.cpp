/*
 * Sends K-bar and indicator requests as form POSTs to the vendor service, with `ktype` choosing
 * the daily or the minute endpoint. GetKBar answers at once with the lines of the reply.
 * GetIndicator packs its nine arguments into a tuple and returns a generator. Its IndicatorSteps
 * does the login check, the POST and the cutting only when the first item is asked for, then hands
 * out the cut items in order. Without a login, neither sends anything.
 */
#include "vendordata/kbar_data.hpp"

#include <memory>
#include <string>

#include "common/generator.hpp"
#include "common/parse.hpp"
#include "common/steps.hpp"
#include "common/text.hpp"
#include "transport/form_post.hpp"
#include "transport/hosts.hpp"
#include "vendordata/vendor_login.hpp"

namespace toolkit::kbar_data {

namespace {

// The endpoint by `ktype` ("D" daily, "M" minutes); any other value gives the
// empty URL, which the form POST refuses.
std::string endpoint(const py::handle& ktype, const char* daily, const char* minutes) {
    if (value_equals(ktype, "D")) return vendor_url(daily);
    if (value_equals(ktype, "M")) return vendor_url(minutes);
    return {};
}

// The indicator reply (the body with white space, then commas, removed from
// both ends) cut by the indicator name: the items to hand out.
py::list cut_indicator(const py::object& spar, const std::string& body) {
    Utf8Text text(body);
    std::string_view reply = parse::strip(parse::strip_space(body), ',');
    py::list items;
    auto group = [](std::string_view piece) {
        return parse::rstrip(parse::lstrip(parse::strip_space(piece), '['), ']');
    };
    if (value_equals(spar, "KD")) {
        // Pieces are cut at "]," and then lose their space and brackets. For example,
        // "[1,2],[3,4]" gives "[1,2" and "[3,4]", then "1,2" and "3,4", and so the items ["1","2"]
        // and ["3","4"].
        for (parse::Pieces pieces(reply, "],"); !pieces.done();) {
            items.append(text.split(group(pieces.next()), ","));
        }
    } else if (value_equals(spar, "MACD") || value_equals(spar, "BBANDS")) {
        for (parse::Pieces lines(reply, "\n"); !lines.done();) {
            items.append(text.split(group(lines.next()), "\n"));
        }
    } else if (value_equals(spar, "SMA") || value_equals(spar, "WMA") ||
               value_equals(spar, "EMA") || value_equals(spar, "RSI")) {
        // The single-series indicators yield the whole stripped reply as one string. Any other
        // `spar` leaves the list empty, so the generator ends at once.
        items.append(text.str(reply));
    }
    return items;
}

// The steps of one GetIndicator generator: the status check, the request
// and the cutting at the first item, then the items one by one.
class IndicatorSteps : public Steps {
public:
    IndicatorSteps(py::dict globals, py::tuple args)
        : globals_(std::move(globals)), args_(std::move(args)) {}

    PyObject* next() override {
        if (stage_ == Stage::Fresh) {
            stage_ = Stage::Finished;  // an error here finishes the steps too
            items_ = fetch();
            stage_ = Stage::Yielding;
        }
        // The Finished check comes first and short-circuits, so a cleared or failed step never
        // reads the size of a released list.
        if (stage_ == Stage::Finished || index_ >= PyList_GET_SIZE(items_.ptr())) return nullptr;
        // PyList_GET_ITEM only borrows, so Py_NewRef gives the caller its own reference; index_
        // advances so that each item is yielded once.
        return Py_NewRef(PyList_GET_ITEM(items_.ptr(), index_++));
    }

    void close() override { clear(); }

    // Reports the three held objects to the cycle collector; Py_VISIT skips those already cleared
    // to null.
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(globals_.ptr());
        Py_VISIT(args_.ptr());
        Py_VISIT(items_.ptr());
        return 0;
    }

    // Setting Finished before dropping the references keeps any later next() from reaching items_.
    void clear() override {
        stage_ = Stage::Finished;
        globals_ = py::object();
        args_ = py::object();
        items_ = py::object();
    }

private:
    enum class Stage { Fresh, Yielding, Finished };

    py::list fetch() {
        auto globals = py::reinterpret_borrow<py::dict>(globals_);
        auto args = py::reinterpret_borrow<py::tuple>(args_);
        if (!vendor_login::logged_in(globals)) {
            py::list items;
            // Without a login, the generator yields the single string "0".
            items.append(py::str("0"));
            return items;
        }
        std::string url = endpoint(args[4], "/assets/download/getIndicator.php",
                                   "/assets/download/getIndicatorm.php");
        py::str comma(",");
        // Joins spar and the three parameters with commas, then strips commas at the ends. For
        // example, "SMA", "5", "", "" gives "SMA,5,,," and then "SMA,5".
        py::object field =
            concat({args[5], comma, args[6], comma, args[7], comma, args[8]}).attr("strip")(",");
        FormFields fields{
            {"numbers", args[0]}, {"product", args[1]}, {"type", args[2]},
            {"day_night", args[3]}, {"spar", field},
        };
        // The reply is cut by args[5], the bare `spar`, not by the joined field.
        return cut_indicator(args[5], form_post(url, fields));
    }

    // Held as plain objects, so that clear() leaves none.
    py::object globals_;  // dict
    py::object args_;     // tuple
    py::object items_;    // list
    Py_ssize_t index_ = 0;
    Stage stage_ = Stage::Fresh;
};

}  // namespace

py::object get_kbar(const py::dict& globals, const py::object& numbers, const py::object& product,
                    const py::object& type, const py::object& day_night, const py::object& ktype) {
    // Returns before any POST is built.
    if (!vendor_login::logged_in(globals)) return py::str("0");
    std::string url =
        endpoint(ktype, "/assets/download/getKbar.php", "/assets/download/getKbarm.php");
    FormFields fields{
        {"numbers", numbers}, {"product", product}, {"type", type}, {"day_night", day_night},
    };
    std::string body = form_post(url, fields);
    return Utf8Text(body).lines();
}

py::object get_indicator(const py::dict& globals, const py::object& numbers,
                         const py::object& product, const py::object& type,
                         const py::object& day_night, const py::object& ktype,
                         const py::object& spar, const py::object& par1, const py::object& par2,
                         const py::object& par3) {
    py::tuple args = py::make_tuple(numbers, product, type, day_night, ktype, spar, par1, par2,
                                    par3);
    // The steps are owned by the generator from here; nothing is sent until its first item is
    // asked for.
    return make_generator(std::make_unique<IndicatorSteps>(globals, args), "GetIndicator",
                          "GetIndicator");
}

}  // namespace toolkit::kbar_data
