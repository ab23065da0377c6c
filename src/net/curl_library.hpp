#pragma once

#include <curl/curl.h>
#include <string>

namespace tessalune::net::curl {

// libcurl's functions that the HTTP client calls. The library is loaded on the first request
// rather than with the program: it brings a dozen libraries of its own (TLS, LDAP, SSH, RTMP),
// whose loading and relocation would otherwise stand in front of the first window, and whose
// symbols would lengthen every later symbol lookup of the process, the engine's included.
struct Api {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, loaded (privately: its symbols stay out of the process's global scope) and set
// up once, by whichever thread asks first; nullptr when it cannot be loaded, with the reason in
// `problem` when given. Later calls return the first outcome. Any thread.
const Api* library(std::string* problem = nullptr);

// The library once library() has returned it; for code that only runs on handles it made.
const Api& loaded();

} // namespace tessalune::net::curl
