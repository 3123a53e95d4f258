#include "quote/simulator_feed.hpp"

#include <memory>
#include <string>

#include "common/errors.hpp"
#include "common/generator.hpp"
#include "common/text.hpp"
#include "quote/messaging.hpp"
#include "quote/names.hpp"
#include "quote/rows.hpp"
#include "quote/steps.hpp"

namespace toolkit::quote {

namespace {

constexpr const char* kEndpointPrefix = "tcp://127.0.0.1:";

class SimulatorFeed : public Steps {
public:
    explicit SimulatorFeed(const py::object& owner) : owner_(owner.inc_ref().ptr()) {}
    ~SimulatorFeed() override {
        finish();
        Py_XDECREF(owner_);
    }

    PyObject* next() override {
        if (stage_ == Stage::Finished || owner_ == nullptr) return nullptr;
        if (stage_ == Stage::NotStarted) {
            stage_ = Stage::Live;
            try {
                start();
            } catch (const MessagingError& error) {
                raise_messaging_error(error);
            }
        }
        for (;;) {
            // Before each receive: is the subscription still wanted?
            PyObject* flag = instance_attr(owner_, names::is_quote());
            if (flag == nullptr) return nullptr;
            int on = PyObject_IsTrue(flag);
            Py_DECREF(flag);
            if (on < 0) return nullptr;
            if (on == 0) {
                finish();
                return nullptr;
            }
            // A message that cannot be received or read is dropped.
            Frame payload;
            int frames;
            try {
                frames = socket_->receive(payload);
            } catch (const MessagingError&) {
                continue;
            }
            if (frames != 2) continue;
            PyObject* row = split_row(payload.data(), payload.size());
            if (row == nullptr) {
                PyErr_Clear();
                continue;
            }
            if (PyList_GET_SIZE(row) >= 2) {
                PyObject* products = instance_attr(owner_, names::prod_list());
                int listed = products == nullptr
                                 ? -1
                                 : PySequence_Contains(products, PyList_GET_ITEM(row, 1));
                Py_XDECREF(products);
                if (listed > 0) return row;
                if (listed < 0) PyErr_Clear();
            }
            Py_DECREF(row);
        }
    }

    void close() override { finish(); }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(owner_);
        return 0;
    }

    void clear() override { Py_CLEAR(owner_); }

private:
    enum class Stage { NotStarted, Live, Finished };

    // Context, socket, connection, subscription, then the flag. What was
    // made is released by close() when a step fails.
    void start() {
        context_ = std::make_shared<MessagingContext>();
        socket_ = std::make_shared<Subscriber>(context_);
        py::str port = py::str(py::getattr(owner_, names::port()));
        socket_->connect(kEndpointPrefix + std::string(utf8_view(port)));
        py::object table = py::getattr(owner_, names::table());
        if (!PyUnicode_Check(table.ptr())) {
            raise_builtin(PyExc_TypeError, std::string("the topic must be str, not ") +
                                               Py_TYPE(table.ptr())->tp_name);
        }
        socket_->subscribe(utf8_view(table));
        py::setattr(owner_, names::is_quote(), py::bool_(true));
    }

    void finish() {
        if (socket_) socket_->close();
        if (context_) context_->terminate();
        socket_.reset();
        context_.reset();
        stage_ = Stage::Finished;
    }

    PyObject* owner_;
    Stage stage_ = Stage::NotStarted;
    std::shared_ptr<MessagingContext> context_;
    std::shared_ptr<Subscriber> socket_;
};

}  // namespace

py::object simulator_rows(const py::object& self) {
    return make_generator(wrap_steps(std::make_unique<SimulatorFeed>(self)), "ReceiveMQ",
                          "SimbrookQuote.ReceiveMQ", Thrown::Continue);
}

}  // namespace toolkit::quote
