#include "quote/live_phase.hpp"

#include <memory>
#include <string>

#include "common/generator.hpp"
#include "common/text.hpp"
#include "quote/handles.hpp"
#include "quote/messaging.hpp"
#include "quote/names.hpp"
#include "quote/rows.hpp"
#include "quote/steps.hpp"
#include "quote/watcher.hpp"

namespace toolkit::quote {

namespace {

constexpr const char* kEndpointPrefix = "tcp://127.0.0.1:";

class LivePhase : public Steps {
public:
    explicit LivePhase(const py::object& owner) : owner_(owner.inc_ref().ptr()) {}
    ~LivePhase() override {
        finish();
        Py_XDECREF(owner_);
    }

    PyObject* next() override {
        if (stage_ == Stage::Finished || owner_ == nullptr) return end();
        if (stage_ == Stage::NotStarted) {
            py::object context_object;
            if (!set_up(context_object)) return end();
            stage_ = Stage::Live;
            start_watcher(owner_, context_object);
        }
        for (;;) {
            // Before each receive: is the subscription still wanted?
            PyObject* flag = instance_attr(owner_, names::is_quote());
            if (flag == nullptr) return end_quietly();
            int on = PyObject_IsTrue(flag);
            Py_DECREF(flag);
            if (on <= 0) return end_quietly();

            Frame payload;
            int frames;
            try {
                frames = socket_->receive(payload);
            } catch (const MessagingError&) {
                return end();  // the watcher shut the context down, or the socket failed
            }
            if (frames != 2) return end();
            PyObject* row = split_row(payload.data(), payload.size());
            if (row == nullptr) return end_quietly();
            if (PyList_GET_SIZE(row) < 2) {
                Py_DECREF(row);
                return end();
            }
            PyObject* products = instance_attr(owner_, names::prod_list());
            int listed = products == nullptr
                             ? -1
                             : PySequence_Contains(products, PyList_GET_ITEM(row, 1));
            Py_XDECREF(products);
            if (listed < 0) {
                Py_DECREF(row);
                return end_quietly();
            }
            if (listed && PyList_GET_SIZE(row) > 2) return row;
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

    // Creates the context and the socket, stores them on the object,
    // connects and subscribes. False, with nothing left open and no error
    // set, when any step fails.
    bool set_up(py::object& context_object) {
        try {
            context_ = std::make_shared<MessagingContext>();
            context_object = wrap_context(context_);
            py::setattr(owner_, names::context(), context_object);
            socket_ = std::make_shared<Subscriber>(context_);
            py::setattr(owner_, names::zsocket(), wrap_socket(socket_));
            py::str port = py::str(py::getattr(owner_, names::port()));
            socket_->connect(kEndpointPrefix + std::string(utf8_view(port)));
            py::object table = py::getattr(owner_, names::table());
            if (!PyUnicode_Check(table.ptr())) return false;
            socket_->subscribe(utf8_view(table));
            return true;
        } catch (const py::error_already_set&) {
            return false;
        } catch (const MessagingError&) {
            return false;
        }
    }

    void finish() {
        if (socket_) socket_->close();
        if (context_) context_->terminate();
        socket_.reset();
        context_.reset();
        stage_ = Stage::Finished;
    }

    PyObject* end() {
        finish();
        return nullptr;
    }

    PyObject* end_quietly() {
        PyErr_Clear();
        return end();
    }

    PyObject* owner_;
    Stage stage_ = Stage::NotStarted;
    std::shared_ptr<MessagingContext> context_;
    std::shared_ptr<Subscriber> socket_;
};

}  // namespace

py::object live_steps(const py::object& self) {
    return wrap_steps(std::make_unique<LivePhase>(self));
}

py::object live_rows(const py::object& self) {
    return make_generator(live_steps(self), "ReceiveMQ", "TavQuote.ReceiveMQ", Thrown::End);
}

namespace {
PyObject* own_receive_mq = nullptr;  // kept for the life of the interpreter
}  // namespace

void remember_receive_mq(const py::handle& class_function) {
    PyObject* function = PyInstanceMethod_Check(class_function.ptr())
                             ? PyInstanceMethod_GET_FUNCTION(class_function.ptr())
                             : class_function.ptr();
    Py_XSETREF(own_receive_mq, Py_NewRef(function));
}

bool is_own_receive_mq(const py::handle& bound) {
    return own_receive_mq != nullptr && PyMethod_Check(bound.ptr()) &&
           PyMethod_GET_FUNCTION(bound.ptr()) == own_receive_mq;
}

}  // namespace toolkit::quote
