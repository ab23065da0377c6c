#include "assets/assets.hpp"

#include "assets/embedded_assets.hpp"
#include "support/markup.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <cstdint>
#include <stdexcept>

namespace tessalune::assets {

namespace {

// The template is decompressed once and shared: the shell renders it on every load of the
// isolation frame.
const std::string& page_template() {
    static const std::string page = [] {
        std::string out(embedded::kIsolationPageSize, '\0');
        std::size_t size = out.size();
        const auto result =
            BrotliDecoderDecompress(embedded::kIsolationPage.size(), embedded::kIsolationPage.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != out.size()) {
            throw std::runtime_error("the embedded isolation page does not decompress");
        }
        return out;
    }();
    return page;
}

struct Substitution {
    std::string_view placeholder;
    std::string value;
};

// One pass over the template, so a substituted value is never searched for placeholders.
std::string substitute(std::string_view text, const std::array<Substitution, 3>& substitutions) {
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    while (at < text.size()) {
        const Substitution* match = nullptr;
        for (const auto& substitution : substitutions) {
            if (text.substr(at).starts_with(substitution.placeholder)) {
                match = &substitution;
                break;
            }
        }
        if (match != nullptr) {
            out += match->value;
            at += match->placeholder.size();
        } else {
            out += text[at];
            ++at;
        }
    }
    return out;
}

} // namespace

std::string isolation_page() {
    return page_template();
}

std::string_view script(std::string_view stem) {
    const auto scripts = embedded::kScripts;
    const auto found = std::lower_bound(
        scripts.begin(), scripts.end(), stem,
        [](const embedded::Script& entry, std::string_view key) { return entry.stem < key; });
    if (found == scripts.end() || found->stem != stem) {
        throw std::out_of_range("no embedded script named \"" + std::string(stem) + "\"");
    }
    return found->text;
}

std::array<std::string_view, 2> isolation_script_hashes() {
    return {embedded::kIsolationScriptHashes[0], embedded::kIsolationScriptHashes[1]};
}

std::string_view style_hash() {
    return embedded::kStyleHash;
}

std::string render_isolation_page(std::string_view main_origin, std::string_view key_base64,
                                  std::string_view nonce) {
    return substitute(page_template(), {{{"__TESSALUNE_ORIGIN__", escape_markup(main_origin)},
                                         {"__TESSALUNE_KEY__", escape_markup(key_base64)},
                                         {"__TESSALUNE_NONCE__", escape_markup(nonce)}}});
}

} // namespace tessalune::assets
