/*
 * Builds two Python heap types, quote.Context and quote.Socket. Each instance holds a
 * heap-allocated shared_ptr to a native MessagingContext or Subscriber. wrap() allocates an
 * instance and stores a fresh shared_ptr in it, so the handle shares ownership with the feed.
 * Deallocation deletes that shared_ptr and drops the instance's reference to its heap type. The
 * `closed` getters read the native state through native_of, and context_of turns a Context handle
 * back into its shared_ptr after checking the exact type.
 */
#include "quote/handles.hpp"

#include "common/cached.hpp"

namespace toolkit::quote {

namespace {

// The instance layout of both types is the object header followed by a plain pointer. tp_alloc
// only zeroes the memory and runs no C++ constructor, so the shared_ptr lives behind a pointer
// that starts null.
template <typename Native>
struct Handle {
    PyObject_HEAD
    std::shared_ptr<Native>* native;  // made by wrap() only; never null there
};

// The native object of a handle, or nullptr.
template <typename Native>
Native* native_of(PyObject* self) {
    std::shared_ptr<Native>* native = reinterpret_cast<Handle<Native>*>(self)->native;
    return native != nullptr ? native->get() : nullptr;
}

template <typename Native>
void handle_dealloc(PyObject* self) {
    // The type is read before tp_free because the object is gone afterwards. The final DECREF
    // releases the reference that tp_alloc took on the heap type for this instance.
    PyTypeObject* type = Py_TYPE(self);
    // This drops only this handle's share. The native object is destroyed only when no other owner
    // remains.
    delete reinterpret_cast<Handle<Native>*>(self)->native;
    type->tp_free(self);
    Py_DECREF(type);
}

// A handle without its native object counts as closed.
PyObject* context_closed(PyObject* self, void*) {
    MessagingContext* context = native_of<MessagingContext>(self);
    return PyBool_FromLong(context == nullptr || context->terminated());
}

PyObject* socket_closed(PyObject* self, void*) {
    Subscriber* socket = native_of<Subscriber>(self);
    return PyBool_FromLong(socket == nullptr || socket->closed());
}

PyGetSetDef context_getset[] = {
    {"closed", context_closed, nullptr, "True once the context is terminated", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef socket_getset[] = {
    {"closed", socket_closed, nullptr, "True once the socket is closed", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc<MessagingContext>)},
    {Py_tp_getset, context_getset},
    {0, nullptr},
};

PyType_Slot socket_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc<Subscriber>)},
    {Py_tp_getset, socket_getset},
    {0, nullptr},
};

// Made by wrap() only: Python cannot make one (type(q.context)() raises
// TypeError).
constexpr unsigned int kHandleFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
// The basic size covers the whole Handle, and the type has no GC flag because a handle holds no
// Python references.
PyType_Spec context_spec = {"quote.Context", sizeof(Handle<MessagingContext>), 0, kHandleFlags,
                            context_slots};
PyType_Spec socket_spec = {"quote.Socket", sizeof(Handle<Subscriber>), 0, kHandleFlags,
                           socket_slots};

// Each caller passes its own static cache, so the context and socket types stay distinct.
// context_of's identity test relies on getting back the same type object that wrap used.
PyTypeObject* make_type(Cached<PyObject*>& type, PyType_Spec* spec) {
    return reinterpret_cast<PyTypeObject*>(
        type.get([spec] { return made_or_raise(PyType_FromSpec(spec)); }));
}

PyTypeObject* context_type() {
    static Cached<PyObject*> type;
    return make_type(type, &context_spec);
}

PyTypeObject* socket_type() {
    static Cached<PyObject*> type;
    return make_type(type, &socket_spec);
}

template <typename Native>
py::object wrap(PyTypeObject* type, std::shared_ptr<Native> native) {
    // The memory comes back zeroed, so native is null until the next line stores it.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    // This allocation is matched by the delete in handle_dealloc.
    reinterpret_cast<Handle<Native>*>(self)->native = new std::shared_ptr<Native>(std::move(native));
    return py::reinterpret_steal<py::object>(self);
}

}  // namespace

py::object wrap_context(std::shared_ptr<MessagingContext> context) {
    return wrap(context_type(), std::move(context));
}

py::object wrap_socket(std::shared_ptr<Subscriber> socket) {
    return wrap(socket_type(), std::move(socket));
}

std::shared_ptr<MessagingContext> context_of(const py::handle& object) {
    // Only an exact match with the Context type is read as a Handle. Any other object gives
    // nullptr instead of having its memory misread.
    if (Py_TYPE(object.ptr()) != context_type()) return nullptr;
    std::shared_ptr<MessagingContext>* native =
        reinterpret_cast<Handle<MessagingContext>*>(object.ptr())->native;
    // Returns a copy of the shared_ptr, so the caller keeps the context alive independently of the
    // handle.
    return native != nullptr ? *native : nullptr;
}

}  // namespace toolkit::quote
