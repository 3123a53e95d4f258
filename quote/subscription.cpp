/*
 * Drives TavQuote.Describe as native steps. The first next() sets the flag, port, table and
 * product list on the owner, then asks DescribeLast for each product code in turn and yields each
 * row of more than two fields. When the codes run out it ends if the flag is cleared; otherwise it
 * opens a live iterator and passes its rows through until that iterator ends. Held references are
 * reported to the cycle collector by traverse and dropped by clear.
 */
#include "quote/subscription.hpp"

#include <memory>

#include "common/errors.hpp"
#include "common/generator.hpp"
#include "common/steps.hpp"
#include "quote/broker_ports.hpp"
#include "quote/live_phase.hpp"
#include "quote/names.hpp"

namespace toolkit::quote {

namespace {

class Subscription : public Steps {
public:
    Subscription(const py::object& owner, const py::object& module_globals,
                 const py::object& broker, const py::object& table, const py::object& prod)
        : refs_{owner, module_globals, broker, table, prod} {}

    PyObject* next() override {
        switch (stage_) {
            case Stage::NotStarted:
                start();
                stage_ = Stage::Snapshot;
                [[fallthrough]];
            case Stage::Snapshot:
                if (PyObject* row = next_snapshot_row()) return row;
                // A script may clear the flag while snapshot rows are consumed, and then no live
                // phase is opened.
                if (!py::bool_(py::getattr(owner(), names::is_quote()))) return finish();
                live_ = live_of(py::getattr(owner(), "ReceiveMQ"));
                stage_ = Stage::Live;
                [[fallthrough]];
            case Stage::Live: {
                PyObject* row = PyIter_Next(live_.ptr());
                // A null row ends the steps either way. An error left set by PyIter_Next becomes
                // the failure of this step.
                if (row == nullptr) finish();
                return row;
            }
            case Stage::Finished:
                break;
        }
        return nullptr;
    }

    void close() override {
        stage_ = Stage::Finished;
        // live_ is moved out first, so it is already empty if closing the iterator calls back into
        // this object.
        py::object live = std::move(live_);
        if (live) close_iterator(live);
    }

    int traverse(visitproc visit, void* arg) override {
        for (const py::object& ref : refs_) Py_VISIT(ref.ptr());
        Py_VISIT(codes_.ptr());
        Py_VISIT(live_.ptr());
        return 0;
    }

    void clear() override {
        stage_ = Stage::Finished;
        for (py::object& ref : refs_) ref = py::object();
        codes_ = py::object();
        live_ = py::object();
    }

private:
    enum class Stage { NotStarted, Snapshot, Live, Finished };

    const py::object& owner() const { return refs_[0]; }

    // The first request: the flag, then `port`, `table` and `prod_list`.
    void start() {
        // clear() empties refs_, so a step after collection raises instead of using a null owner.
        if (!owner()) raise_builtin(PyExc_RuntimeError, "subscription released");
        const py::object& table = refs_[3];
        py::setattr(owner(), names::is_quote(), py::bool_(true));
        py::object port = broker_quote_port(refs_[1], refs_[2]);
        py::setattr(owner(), names::port(), port);
        py::setattr(owner(), names::table(), table);
        // codes_ is the same list that is stored as prod_list, so the snapshot walks the same
        // codes the live phase filters by.
        codes_ = refs_[4].attr("split")(",");
        py::setattr(owner(), names::prod_list(), codes_);
    }

    // The next snapshot row of more than two fields, or nullptr when the
    // product list is done.
    PyObject* next_snapshot_row() {
        py::object describe_last = py::getattr(owner(), "DescribeLast");
        // The length is read on every pass and index_ survives between steps, so each next()
        // resumes at the following code. For example, with codes A,B,C where A gives a two-field
        // row, the first step returns B's row if it has three fields.
        while (index_ < py::len(codes_)) {
            py::object code = codes_[py::int_(index_++)];
            py::object row = describe_last(refs_[2], refs_[3], code);
            if (py::len(row) > 2) return row.release().ptr();
        }
        return nullptr;
    }

    // The live phase: the native iterator when `ReceiveMQ` is the class's
    // own, otherwise an iterator of whatever the object's `ReceiveMQ`
    // returns, as `yield from` takes it (a list too; TypeError when it is
    // not iterable).
    py::object live_of(const py::object& receive_mq) {
        if (is_own_receive_mq(receive_mq)) return wrap_steps(live_steps(owner()));
        PyObject* iterator = PyObject_GetIter(receive_mq().ptr());
        if (iterator == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(iterator);
    }

    PyObject* finish() {
        stage_ = Stage::Finished;
        live_ = py::object();
        return nullptr;
    }

    // owner, module globals, broker, table, prod
    py::object refs_[5];
    py::object codes_;
    py::object live_;
    std::size_t index_ = 0;
    Stage stage_ = Stage::NotStarted;
};

}  // namespace

py::object subscription_rows(const py::object& self, const py::object& module_globals,
                             const py::object& broker, const py::object& table,
                             const py::object& prod) {
    auto steps = std::make_unique<Subscription>(self, module_globals, broker, table, prod);
    return make_generator(std::move(steps), "Describe", "TavQuote.Describe");
}

}  // namespace toolkit::quote
