/*
 * Wraps the libzmq C calls behind the classes in the header, and each failing call becomes a
 * MessagingError carrying zmq_errno. The context serialises shutdown and termination under one
 * mutex and remembers termination, so later calls do nothing. A Subscriber holds its context's
 * shared_ptr, so the context's destructor, which terminates it, cannot run before the socket is
 * closed. receive first polls without blocking and waits through wait_in_slices only when the
 * queue is empty.
 */
#include "quote/messaging.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>

#include "common/wait.hpp"

namespace toolkit::quote {

namespace py = pybind11;

MessagingError::MessagingError(int error_code)
    : std::runtime_error(zmq_strerror(error_code)), code(error_code) {}

MessagingContext::MessagingContext() : ctx_(zmq_ctx_new()) {
    if (ctx_ == nullptr) throw MessagingError(zmq_errno());
}

MessagingContext::~MessagingContext() { terminate(); }

void MessagingContext::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown is skipped once the context is terminated. It does not set terminated_, so a later
    // terminate still runs.
    if (!terminated_) zmq_ctx_shutdown(ctx_);
}

void MessagingContext::terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminated_) return;
    // zmq_ctx_term waits for the context's sockets to close and may be interrupted. Only EINTR
    // retries; any other failure still marks the context terminated, so it is never tried twice.
    while (zmq_ctx_term(ctx_) != 0 && zmq_errno() == EINTR) {
    }
    terminated_ = true;
}

bool MessagingContext::terminated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminated_;
}

Subscriber::Subscriber(std::shared_ptr<MessagingContext> context)
    : context_(std::move(context)), socket_(zmq_socket(context_->handle(), ZMQ_SUB)) {
    if (socket_ == nullptr) throw MessagingError(zmq_errno());
    // Nothing is ever sent, so closing never has to wait.
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
}

Subscriber::~Subscriber() { close(); }

void Subscriber::close() {
    if (socket_ != nullptr) {
        zmq_close(socket_);
        socket_ = nullptr;
    }
}

void Subscriber::connect(const std::string& endpoint) {
    if (zmq_connect(socket_, endpoint.c_str()) != 0) throw MessagingError(zmq_errno());
}

void Subscriber::subscribe(std::string_view topic) {
    if (zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, topic.data(), topic.size()) != 0) {
        throw MessagingError(zmq_errno());
    }
}

bool Subscriber::receive_now(Frame& frame, int flags) {
    for (;;) {
        if (zmq_msg_recv(frame.get(), socket_, flags) >= 0) return true;
        int error = zmq_errno();
        // EAGAIN arises only with ZMQ_DONTWAIT and means the queue is empty. EINTR retries the
        // same receive, and anything else, such as ETERM after a shutdown, throws.
        if (error == EAGAIN) return false;
        if (error != EINTR) throw MessagingError(error);
    }
}

int Subscriber::receive(Frame& payload) {
    // A closed socket reports ENOTSOCK here instead of handing a null socket to libzmq.
    if (socket_ == nullptr) throw MessagingError(ENOTSOCK);
    Frame topic;
    // A queued message is read at once; only an empty queue is waited on.
    while (!receive_now(topic, ZMQ_DONTWAIT)) {
        void* socket = socket_;
        wait_in_slices([socket](int timeout_ms) {
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            // Readable, or failed (the receive then reports why).
            return zmq_poll(&item, 1, timeout_ms) != 0;
        });
    }
    // The frames of one message arrive together: the rest are there.
    int frames = 1;
    bool more = topic.more();
    if (more) {
        // The result is ignored because with flags 0 the call blocks or throws rather than
        // returning false.
        receive_now(payload, 0);
        ++frames;
        more = payload.more();
    }
    // Frames past the second are read and dropped so the next receive starts on a fresh message.
    // For example, a three-frame message returns 3 with only the second frame kept.
    while (more) {
        Frame extra;
        receive_now(extra, 0);
        ++frames;
        more = extra.more();
    }
    return frames;
}

}  // namespace toolkit::quote
