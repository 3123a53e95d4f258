// What the live feeds of both quote objects share: the quote object that
// owns the feed, one ZeroMQ context with one SUB socket on the object's
// `port` and `table`, the subscription flag, and the product test of a row.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "common/steps.hpp"
#include "quote/messaging.hpp"

namespace toolkit::quote {

namespace py = pybind11;

// The longest topic, in bytes, that a feed subscribes to. libzmq keeps the
// subscriptions of a socket in a trie that it releases in its reaper thread
// with one level of recursion per byte, about 48 bytes of stack a level: a
// topic near 174,000 bytes overflows a default 8 MB thread stack and one
// near 5,300 bytes a 256 KB stack.
constexpr std::size_t kMaxTopic = 4096;

class Feed : public Steps {
public:
    explicit Feed(const py::object& owner);
    ~Feed() override;

    void close() override { finish(); }
    int traverse(visitproc visit, void* arg) override;
    void clear() override;

protected:
    enum class Stage { NotStarted, Live, Finished };

    // Refuses, with ValueError, an owner's `table` that is text longer than
    // kMaxTopic bytes in UTF-8, before anything is opened. A `table` that is
    // missing, not text or not encodable is left to connect_to_owner; any
    // other error of reading it (KeyboardInterrupt, MemoryError) is raised.
    void check_topic() const;
    // Makes the context and the socket (not yet connected).
    void open();
    // Connects the socket to the owner's `port` and subscribes to its
    // `table`; a table that is not text raises TypeError, one longer than
    // kMaxTopic bytes ValueError.
    void connect_to_owner();
    // The flag before a receive: 1 set, 0 cleared, -1 with the error set.
    int wanted() const;
    // Whether field 1 of `row` (a list of at least two fields) is one of
    // the owner's `prod_list`: 1, 0, or -1 with the error set.
    int listed(PyObject* row) const;
    // Closes the socket, terminates the context; the feed is finished.
    void finish();

    py::object owner_;  // empty once clear() has run
    Stage stage_ = Stage::NotStarted;
    std::shared_ptr<MessagingContext> context_;
    std::shared_ptr<Subscriber> socket_;
};

}  // namespace toolkit::quote
