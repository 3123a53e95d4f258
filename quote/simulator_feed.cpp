#include "quote/simulator_feed.hpp"

#include <memory>

#include "common/errors.hpp"
#include "common/generator.hpp"
#include "quote/feed.hpp"
#include "quote/messaging.hpp"
#include "quote/names.hpp"
#include "quote/rows.hpp"

namespace toolkit::quote {

namespace {

class SimulatorFeed : public Feed {
public:
    using Feed::Feed;

    PyObject* next() override {
        if (stage_ == Stage::Finished || !owner_) return nullptr;
        if (stage_ == Stage::NotStarted) {
            stage_ = Stage::Live;
            try {
                start();
            } catch (const MessagingError& error) {
                raise_os_error_text(error.code, error.what());
            }
        }
        for (;;) {
            // Before each receive: is the subscription still wanted?
            int on = wanted();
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
                int found = listed(row);
                if (found > 0) return row;
                if (found < 0) PyErr_Clear();
            }
            Py_DECREF(row);
        }
    }

private:
    // The topic's length, context, socket, connection, subscription, then
    // the flag. What was made is released by close() when a step fails.
    void start() {
        check_topic();
        open();
        connect_to_owner();
        py::setattr(owner_, names::is_quote(), py::bool_(true));
    }
};

}  // namespace

py::object simulator_rows(const py::object& self) {
    return make_generator(std::make_unique<SimulatorFeed>(self), "ReceiveMQ",
                          "SimbrookQuote.ReceiveMQ", Thrown::Continue);
}

}  // namespace toolkit::quote
