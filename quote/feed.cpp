/*
 * Feed joins a subscriber socket to an owner Python object and reads the owner's attributes, with
 * names from names, whenever they are needed. open makes a fresh context and a subscriber on it,
 * and must run before connect_to_owner, which connects to the owner's port and subscribes to its
 * topic. wanted and listed answer 1, 0 or -1 on failure. finish, also run by the destructor,
 * closes and drops both objects. traverse and clear expose the owner reference to Python's garbage
 * collector.
 */
#include "quote/feed.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "quote/names.hpp"

namespace toolkit::quote {

namespace {

constexpr const char* kEndpointPrefix = "tcp://127.0.0.1:";

[[noreturn]] void refuse_topic(std::size_t size) {
    raise_builtin(PyExc_ValueError, "the topic is " + std::to_string(size) +
                                        " bytes long; a subscription takes at most " +
                                        std::to_string(kMaxTopic));
}

// Clears the error set when it is an `expected`, which connect_to_owner
// meets again and raises; raises any other (KeyboardInterrupt, MemoryError).
void clear_only(PyObject* expected) {
    if (!PyErr_ExceptionMatches(expected)) throw py::error_already_set();
    PyErr_Clear();
}

}  // namespace

Feed::Feed(const py::object& owner) : owner_(owner) {}

Feed::~Feed() { finish(); }

int Feed::traverse(visitproc visit, void* arg) {
    Py_VISIT(owner_.ptr());
    return 0;
}

// As Py_CLEAR: the member is empty before the reference goes.
void Feed::clear() { owner_.release().dec_ref(); }

// Only a str topic that is definitely too long raises here. A missing attribute, a non-str or an
// unencodable str passes this check and is left for connect_to_owner to raise.
void Feed::check_topic() const {
    auto table = py::reinterpret_steal<py::object>(PyObject_GetAttr(owner_.ptr(), names::table()));
    if (!table) {
        clear_only(PyExc_AttributeError);
        return;
    }
    if (!PyUnicode_Check(table.ptr())) return;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(table.ptr(), &size) == nullptr) {
        clear_only(PyExc_UnicodeEncodeError);
        return;
    }
    if (static_cast<std::size_t>(size) > kMaxTopic) refuse_topic(size);
}

void Feed::open() {
    context_ = std::make_shared<MessagingContext>();
    socket_ = std::make_shared<Subscriber>(context_);
}

void Feed::connect_to_owner() {
    py::str port = py::str(py::getattr(owner_, names::port()));
    socket_->connect(kEndpointPrefix + std::string(utf8_view(port)));
    py::object table = py::getattr(owner_, names::table());
    if (!PyUnicode_Check(table.ptr())) {
        raise_builtin(PyExc_TypeError, std::string("the topic must be str, not ") +
                                           Py_TYPE(table.ptr())->tp_name);
    }
    std::string_view topic = utf8_view(table);
    if (topic.size() > kMaxTopic) refuse_topic(topic.size());
    socket_->subscribe(topic);
}

int Feed::wanted() const {
    auto flag = py::reinterpret_steal<py::object>(instance_attr(owner_.ptr(), names::is_quote()));
    if (!flag) return -1;
    return PyObject_IsTrue(flag.ptr());
}

int Feed::listed(PyObject* row) const {
    auto products =
        py::reinterpret_steal<py::object>(instance_attr(owner_.ptr(), names::prod_list()));
    if (!products) return -1;
    // row must be a list of at least two items, because index 1, the product code, is read without
    // a check.
    return PySequence_Contains(products.ptr(), PyList_GET_ITEM(row, 1));
}

void Feed::finish() {
    // Each member is tested before use, so a second call, such as the destructor's after an
    // explicit finish, only sets the stage again.
    if (socket_) socket_->close();
    if (context_) context_->terminate();
    socket_.reset();
    context_.reset();
    stage_ = Stage::Finished;
}

}  // namespace toolkit::quote
