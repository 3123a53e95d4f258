// The ZeroMQ side of a quote subscription: a messaging context whose
// shutdown and termination are serialised, and a subscriber socket that
// reads whole messages, waiting without the interpreter lock.
#pragma once

#include <zmq.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace toolkit::quote {

// A failure reported by libzmq; `code` is its errno.
class MessagingError : public std::runtime_error {
public:
    explicit MessagingError(int code);
    int code;
};

// One frame, released whatever happens.
class Frame {
public:
    Frame() { zmq_msg_init(&msg_); }
    ~Frame() { zmq_msg_close(&msg_); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    zmq_msg_t* get() { return &msg_; }
    const char* data() { return static_cast<const char*>(zmq_msg_data(&msg_)); }
    std::size_t size() { return zmq_msg_size(&msg_); }
    bool more() { return zmq_msg_more(&msg_) != 0; }

private:
    zmq_msg_t msg_;
};

// A messaging context that two threads may end: shutdown (which makes every
// blocked receive of its sockets fail at once and does not wait) and
// termination (which ends it for good) are serialised, and whatever comes
// after the termination does nothing.
class MessagingContext {
public:
    MessagingContext();  // throws MessagingError
    ~MessagingContext();
    MessagingContext(const MessagingContext&) = delete;
    MessagingContext& operator=(const MessagingContext&) = delete;

    void* handle() const { return ctx_; }
    void shutdown();
    void terminate();
    bool terminated();

private:
    std::mutex mutex_;
    void* ctx_;
    bool terminated_ = false;
};

// A SUB socket of a context. It keeps its context alive, so the context is
// terminated only after the socket is closed.
class Subscriber {
public:
    explicit Subscriber(std::shared_ptr<MessagingContext> context);  // throws MessagingError
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    void connect(const std::string& endpoint);  // throws MessagingError
    void subscribe(std::string_view topic);     // throws MessagingError

    // Reads one whole message and returns its number of frames; the second
    // frame, if any, is left in `payload`. Waits without limit, without the
    // interpreter lock (called with it held), and raises what a signal
    // handler raises (pybind11::error_already_set). A failed receive, as
    // after a shutdown of the context, throws MessagingError.
    int receive(Frame& payload);

    // Closes the socket; safe to call twice.
    void close();
    bool closed() const { return socket_ == nullptr; }

private:
    bool receive_now(Frame& frame, int flags);

    std::shared_ptr<MessagingContext> context_;
    void* socket_;
};

}  // namespace toolkit::quote
