#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace tessalune {

// Owning pointers for GLib handles. A GObjectPtr holds one strong reference; adopt() takes
// over a reference the caller already owns (a "transfer full" return value), retain() adds one.
// Floating GTK widgets are never held here: windows own their children.
template <class T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

template <class T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

template <class T>
GObjectPtr<T> retain(T* object) {
    if (object != nullptr) {
        g_object_ref(object);
    }
    return GObjectPtr<T>(object);
}

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
// Holds a GVariant reference that is already owned (a "transfer full" return value); a
// floating reference must be sunk first.
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GStrvFree {
    void operator()(char** strings) const { g_strfreev(strings); }
};
using GStrvPtr = std::unique_ptr<char*, GStrvFree>;

// A signal connection that disconnects when it goes out of scope, before its user data dies.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {}
    SignalConnection(SignalConnection&& other) noexcept
        : m_instance(std::exchange(other.m_instance, nullptr)), m_id(std::exchange(other.m_id, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            m_instance = std::exchange(other.m_instance, nullptr);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (m_instance != nullptr && m_id != 0 && g_signal_handler_is_connected(m_instance, m_id)) {
            g_signal_handler_disconnect(m_instance, m_id);
        }
        m_instance = nullptr;
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

// Makes a main context the calling thread's default for the lifetime of this object, also when
// what runs meanwhile throws: GIO's asynchronous calls made in that time reply to it.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context) : m_context(context) {
        g_main_context_push_thread_default(m_context);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(m_context); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    GMainContext* m_context;
};

} // namespace tessalune
