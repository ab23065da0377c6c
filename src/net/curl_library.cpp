/*
 * Loads libcurl at run time and gives out a table of its functions. The first call of library()
 * goes through once() to load(), which opens the library, looks up each function and runs curl's
 * global set-up; the outcome, good or bad, is kept for the life of the process. Code that already
 * holds curl handles takes the table from loaded() instead.
 */
#include "net/curl_library.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <fmt/format.h>

namespace tessalune::net::curl {

namespace {

// Unless usable is true, the table may be empty or half filled, and problem says why.
struct Loaded {
    Api api{};
    bool usable = false;
    std::string problem;
};

// Fills `slot` with the library's function `name`; false when it has none.
template <typename Function>
bool bind(void* handle, const char* name, Function& slot, std::string& problem) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        problem = fmt::format("{} has no function {}", TESSALUNE_CURL_LIBRARY, name);
        return false;
    }
    // The cast checks nothing: the name looked up must be that of the function whose type the slot
    // has.
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    // Never closed: curl's global state lives as long as the process.
    void* handle = dlopen(TESSALUNE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, which must not reach the formatter as a string.
        const char* reason = dlerror();
        loaded.problem = fmt::format("the HTTP library cannot be loaded: {}",
                                     reason != nullptr ? reason : TESSALUNE_CURL_LIBRARY);
        return loaded;
    }
    Api& api = loaded.api;
    std::string& problem = loaded.problem;
    // The chain stops at the first function not found, so problem names that one. A single missing
    // function makes the whole library unusable, so no caller has to test a pointer before using
    // it.
    const bool bound = bind(handle, "curl_global_init", api.global_init, problem) &&
                       bind(handle, "curl_easy_init", api.easy_init, problem) &&
                       bind(handle, "curl_easy_setopt", api.easy_setopt, problem) &&
                       bind(handle, "curl_easy_getinfo", api.easy_getinfo, problem) &&
                       bind(handle, "curl_easy_cleanup", api.easy_cleanup, problem) &&
                       bind(handle, "curl_easy_strerror", api.easy_strerror, problem) &&
                       bind(handle, "curl_multi_init", api.multi_init, problem) &&
                       bind(handle, "curl_multi_add_handle", api.multi_add_handle, problem) &&
                       bind(handle, "curl_multi_remove_handle", api.multi_remove_handle, problem) &&
                       bind(handle, "curl_multi_perform", api.multi_perform, problem) &&
                       bind(handle, "curl_multi_poll", api.multi_poll, problem) &&
                       bind(handle, "curl_multi_wakeup", api.multi_wakeup, problem) &&
                       bind(handle, "curl_multi_info_read", api.multi_info_read, problem) &&
                       bind(handle, "curl_multi_cleanup", api.multi_cleanup, problem) &&
                       bind(handle, "curl_multi_strerror", api.multi_strerror, problem) &&
                       bind(handle, "curl_slist_append", api.slist_append, problem) &&
                       bind(handle, "curl_slist_free_all", api.slist_free_all, problem);
    if (!bound) {
        return loaded;
    }
    // curl's global set-up must happen once, before any handle is made.
    if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        // easy_strerror can be called here because every function was bound by now.
        problem = fmt::format("the HTTP library cannot be set up: {}", api.easy_strerror(code));
        return loaded;
    }
    loaded.usable = true;
    return loaded;
}

const Loaded& once() {
    // The language runs this initialiser once, and other threads arriving meanwhile wait for it. A
    // failure is kept too: it is not tried again until the program restarts.
    static const Loaded loaded = load();
    return loaded;
}

} // namespace

const Api* library(std::string* problem) {
    const Loaded& loaded = once();
    if (!loaded.usable && problem != nullptr) {
        *problem = loaded.problem;
    }
    // The pointer is the same on each successful call, as it points into the static in once().
    return loaded.usable ? &loaded.api : nullptr;
}

const Api& loaded() {
    const Api* api = library();
    if (api == nullptr) {
        std::abort(); // only code holding a handle the library made gets here
    }
    return *api;
}

} // namespace tessalune::net::curl
