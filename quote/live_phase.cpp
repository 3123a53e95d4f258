#include "quote/live_phase.hpp"

#include <memory>

#include "common/cached.hpp"
#include "common/generator.hpp"
#include "quote/feed.hpp"
#include "quote/handles.hpp"
#include "quote/messaging.hpp"
#include "quote/names.hpp"
#include "quote/rows.hpp"
#include "quote/watcher.hpp"

namespace toolkit::quote {

namespace {

class LivePhase : public Feed {
public:
    using Feed::Feed;

    PyObject* next() override {
        if (stage_ == Stage::Finished || !owner_) return end();
        if (stage_ == Stage::NotStarted) {
            // Outside the guarded setup: a topic too long is refused with
            // its error before any socket exists.
            try {
                check_topic();
            } catch (...) {
                finish();
                throw;
            }
            py::object context_object;
            if (!set_up(context_object)) return end();
            stage_ = Stage::Live;
            start_watcher(owner_, context_object);
        }
        for (;;) {
            // Before each receive: is the subscription still wanted?
            if (wanted() <= 0) return end_quietly();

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
            int found = listed(row);
            if (found < 0) {
                Py_DECREF(row);
                return end_quietly();
            }
            if (found && PyList_GET_SIZE(row) > 2) return row;
            Py_DECREF(row);
        }
    }

private:
    // Creates the context and the socket, stores them on the object,
    // connects and subscribes. False, with nothing left open and no error
    // set, when any step fails.
    bool set_up(py::object& context_object) {
        try {
            open();
            context_object = wrap_context(context_);
            py::setattr(owner_, names::context(), context_object);
            py::setattr(owner_, names::zsocket(), wrap_socket(socket_));
            connect_to_owner();
            return true;
        } catch (const py::error_already_set&) {
            return false;
        } catch (const MessagingError&) {
            return false;
        }
    }

    PyObject* end() {
        finish();
        return nullptr;
    }

    PyObject* end_quietly() {
        PyErr_Clear();
        return end();
    }
};

}  // namespace

std::unique_ptr<Steps> live_steps(const py::object& self) {
    return std::make_unique<LivePhase>(self);
}

py::object live_rows(const py::object& self) {
    return make_generator(live_steps(self), "ReceiveMQ", "TavQuote.ReceiveMQ", Thrown::End);
}

namespace {
Cached<PyObject*> own_receive_mq;
}  // namespace

void remember_receive_mq(const py::handle& class_function) {
    own_receive_mq.get([&class_function] {
        PyObject* function = PyInstanceMethod_Check(class_function.ptr())
                                 ? PyInstanceMethod_GET_FUNCTION(class_function.ptr())
                                 : class_function.ptr();
        return Py_NewRef(function);
    });
}

bool is_own_receive_mq(const py::handle& bound) {
    PyObject* const* own = own_receive_mq.find();
    return own != nullptr && PyMethod_Check(bound.ptr()) &&
           PyMethod_GET_FUNCTION(bound.ptr()) == *own;
}

}  // namespace toolkit::quote
