/*
 * Builds two content security policies from one table of directives. content_policy() serializes
 * the table as it is; isolation_page_policy() checks the nonce, extends its own copy with hash and
 * nonce sources, appends three directives and serializes that. Since directives() returns a fresh
 * vector on each call, the additions for the isolation page never leak into the general policy.
 */
#include "config/content_policy.hpp"

#include "assets/assets.hpp"
#include "config/app_config.hpp"
#include "config/build_config.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace tessalune::config {

namespace {

struct Directive {
    std::string_view name;
    std::vector<std::string> sources;
};

std::vector<Directive> directives() {
    const std::string own_scheme = fmt::format("{}:", kIsolationScheme);
    const std::string backend(kProductionBackendOrigin);
    const std::string production_wss = fmt::format("wss://{}", kProductionHost);
    // A directive that is present replaces default-src for its kind of resource and does not add
    // to it. That is why connect-src repeats the ipc.localhost addresses and the isolation scheme.
    return {
        {"default-src", {"'self'", own_scheme, "http://ipc.localhost", "https://ipc.localhost"}},
        {"script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"connect-src",
         {"'self'", "http://localhost:8080", "ws://localhost:8080", "wss://localhost:8080", backend,
          production_wss, "http://ipc.localhost", "https://ipc.localhost", own_scheme}},
        {"img-src", {"'self'", "data:", "blob:", "http://localhost:8080", backend}},
        {"media-src", {"'self'", "blob:"}},
        {"font-src", {"'self'", "data:"}},
        {"worker-src", {"'self'", "blob:"}},
    };
}

// Two directives come out as "img-src 'self' data:; font-src 'self';": each is closed by ';' and a
// space goes only between them.
std::string serialize(const std::vector<Directive>& policy) {
    std::string out;
    for (const auto& directive : policy) {
        if (!out.empty()) {
            out += ' ';
        }
        out += fmt::format("{} {};", directive.name, fmt::join(directive.sources, " "));
    }
    return out;
}

// Extends a directive that is already in the table. A name that is not there is ignored without an
// error, so new directives have to be appended with push_back instead.
void add_sources(std::vector<Directive>& policy, std::string_view name,
                 std::initializer_list<std::string> sources) {
    for (auto& directive : policy) {
        if (directive.name == name) {
            directive.sources.insert(directive.sources.end(), sources);
        }
    }
}

// Base64 or base64url characters with up to two '=' of padding: the nonce grammar of content
// security policies, which keeps spaces, quotes and ';' out.
bool is_nonce(std::string_view nonce) {
    // "ab==" gives the body "ab" and two characters of padding. For text made of '=' alone,
    // find_last_not_of() returns npos, adding 1 wraps to 0, and the empty body is refused. An '='
    // in the middle, as in "a=b", stays in the body and fails the loop.
    const auto body = nonce.substr(0, nonce.find_last_not_of('=') + 1);
    if (body.empty() || nonce.size() - body.size() > 2) {
        return false;
    }
    for (const char c : body) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string content_policy() {
    return serialize(directives());
}

std::string isolation_page_policy(std::string_view nonce) {
    // Checked before the nonce is placed between quotes below, where a quote, space or ';' would
    // change the policy's structure.
    if (!is_nonce(nonce)) {
        throw std::invalid_argument("the isolation page nonce must be base64 text");
    }
    auto policy = directives();
    const auto scripts = assets::isolation_script_hashes();
    add_sources(policy, "script-src",
                {std::string(scripts[0]), std::string(scripts[1]), fmt::format("'nonce-{}'", nonce)});
    add_sources(policy, "style-src", {std::string(assets::style_hash())});
    // The page holds a channel key: only the front end may embed it, and nothing in it may
    // load plugins or move its base.
    policy.push_back({"frame-ancestors", {origin_of(app_config().front_end)}});
    // Without its own entry object-src would fall back to default-src, which allows 'self';
    // base-uri has no fallback and would be unrestricted.
    policy.push_back({"object-src", {"'none'"}});
    policy.push_back({"base-uri", {"'none'"}});
    return serialize(policy);
}

} // namespace tessalune::config
