/*
 * Builds the gettick generator. gettick packs its four query arguments into form fields and hands
 * a TickSteps to make_generator, which steps it through next(). On the first step TickSteps runs
 * the service login check, posts the fields to kTickPath on the given host and splits the reply at
 * "\n". Each later step returns one line. traverse and clear expose and drop the held Python
 * objects for the garbage collector, and both close and the last line clear everything.
 */
#include "backtest/tick_stream.hpp"

#include <memory>
#include <string>

#include "backtest/service_login.hpp"
#include "common/generator.hpp"
#include "common/steps.hpp"
#include "common/text.hpp"
#include "transport/form_post.hpp"

namespace toolkit::tick_stream {

namespace {

// The steps of one gettick generator: the login check and the download at
// the first step, a refusal as the return value "-3", then the lines.
class TickSteps : public Steps {
public:
    TickSteps(py::dict globals, py::object host, FormFields fields)
        : globals_(std::move(globals)), host_(std::move(host)), fields_(std::move(fields)) {}

    PyObject* next() override {
        if (state_ == State::kDone) return nullptr;
        if (state_ == State::kFresh) {
            // Setting kDone before the check and the download means a refusal, or an exception
            // from the post or the split, leaves the stream finished, so a later next() returns
            // nullptr instead of trying again.
            state_ = State::kDone;  // an error here finishes the stream too
            if (service_login::refused(py::reinterpret_borrow<py::dict>(globals_))) {
                return stop_with(py::str("-3"));
            }
            std::string reply = form_post(service_login::service_url(host_, kTickPath), fields_);
            lines_ = Utf8Text(reply).split(reply, "\n");
            state_ = State::kYielding;
        }
        // Py_NewRef gives the caller a reference of its own, since the list keeps holding the
        // item.
        PyObject* line = Py_NewRef(PyList_GET_ITEM(lines_.ptr(), next_++));
        // After the last line is handed out, close() sets kDone and drops the list, so the next
        // call ends the stream; the line returned here survives through its own reference.
        if (next_ == PyList_GET_SIZE(lines_.ptr())) close();
        return line;
    }

    void close() override { clear(); }

    // Py_VISIT skips null pointers, so the fields emptied by clear() are visited without harm.
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(globals_.ptr());
        Py_VISIT(host_.ptr());
        for (const auto& field : fields_) Py_VISIT(field.second.ptr());
        Py_VISIT(lines_.ptr());
        return 0;
    }

    void clear() override {
        state_ = State::kDone;
        globals_ = py::object();
        host_ = py::object();
        fields_.clear();
        lines_ = py::object();
    }

private:
    enum class State { kFresh, kYielding, kDone };

    py::object globals_;  // dict
    py::object host_;
    FormFields fields_;
    py::object lines_;  // list of str
    Py_ssize_t next_ = 0;
    State state_ = State::kFresh;
};

}  // namespace

py::object gettick(const py::dict& globals, const py::object& host, const py::object& kind,
                   const py::object& date, const py::object& table, const py::object& product) {
    // The field names are the gettick parameter names; the values are passed on unchecked.
    FormFields fields = {{"kind", kind}, {"date", date}, {"table", table}, {"product", product}};
    return make_generator(std::make_unique<TickSteps>(globals, host, std::move(fields)), "gettick",
                          "gettick");
}

}  // namespace toolkit::tick_stream
