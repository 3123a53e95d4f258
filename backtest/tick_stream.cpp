#include "backtest/tick_stream.hpp"

#include <string>

#include "backtest/service_login.hpp"
#include "common/generator.hpp"
#include "common/text.hpp"
#include "vendordata/form_post.hpp"

namespace toolkit::tick_stream {

namespace {

constexpr const char* kTickPath = "/backLane/gettick.php";
constexpr const char* kStepsName = "_TickSteps";

// Raises StopIteration(value): the generator's return value.
[[noreturn]] void finish(const py::handle& value) {
    PyErr_SetObject(PyExc_StopIteration, value.ptr());
    throw py::error_already_set();
}

class TickSteps {
public:
    TickSteps(py::dict globals, py::object host, FormFields fields)
        : globals_(std::move(globals)), host_(std::move(host)), fields_(std::move(fields)) {}

    py::object next() {
        if (state_ == State::kDone) throw py::stop_iteration();
        if (state_ == State::kFresh) {
            state_ = State::kDone;  // an error here finishes the stream too
            if (service_login::refused(globals_)) finish(py::str("-3"));
            py::str text = form_post_text(service_login::service_url(host_, kTickPath), fields_);
            lines_ = split(text, "\n");
            state_ = State::kYielding;
        }
        py::object line = lines_[next_++];
        if (next_ == lines_.size()) close();
        return line;
    }

    void close() {
        state_ = State::kDone;
        lines_ = py::list();
        fields_.clear();
    }

private:
    enum class State { kFresh, kYielding, kDone };

    py::dict globals_;
    py::object host_;
    FormFields fields_;
    py::list lines_;
    std::size_t next_ = 0;
    State state_ = State::kFresh;
};

}  // namespace

void register_steps(py::module_ module) {
    py::class_<TickSteps> steps(module, kStepsName, py::module_local());
    steps.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &TickSteps::next)
        .def("close", &TickSteps::close);
    // Once it is gone from the module, nothing else holds the type, and the
    // garbage collector would take it (and its registration) away: it lives
    // as long as the process.
    steps.inc_ref();
    py::delattr(module, kStepsName);
}

py::object gettick(const py::dict& globals, const py::object& host, const py::object& kind,
                   const py::object& date, const py::object& table, const py::object& product) {
    FormFields fields = {{"kind", kind}, {"date", date}, {"table", table}, {"product", product}};
    py::object steps = py::cast(TickSteps(globals, host, std::move(fields)));
    return make_generator(steps, "gettick", "gettick");
}

}  // namespace toolkit::tick_stream
