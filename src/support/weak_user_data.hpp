#pragma once

#include <glib-object.h>
#include <memory>

namespace tessalune {

// User data for a GLib callback that must not keep its object alive: a weak reference on the
// heap. A callback that runs after the object is gone finds nothing and does nothing.
template <class T>
gpointer new_weak_user_data(const std::shared_ptr<T>& object) {
    return new std::weak_ptr<T>(object);
}

// The matching GDestroyNotify.
template <class T>
void free_weak_user_data(gpointer data) {
    delete static_cast<std::weak_ptr<T>*>(data);
}

// The matching GClosureNotify, for signal connections.
template <class T>
void free_weak_closure_data(gpointer data, GClosure*) {
    free_weak_user_data<T>(data);
}

// For callbacks that may run many times (signals, method calls).
template <class T>
std::shared_ptr<T> peek_weak_user_data(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// For one-shot callbacks (an async reply): frees the user data.
template <class T>
std::shared_ptr<T> take_weak_user_data(gpointer data) {
    auto object = peek_weak_user_data<T>(data);
    free_weak_user_data<T>(data);
    return object;
}

} // namespace tessalune
