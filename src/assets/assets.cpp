/*
 * Hands out the resources embedded in the program. The isolation page is stored Brotli-compressed
 * and unpacked on first use, while scripts and files are found by binary search in their tables
 * and returned as views, not copies. Rendering fills the placeholders into a new string, so the
 * shared template stays unchanged.
 */
#include "assets/assets.hpp"

#include "assets/embedded_assets.hpp"
#include "support/markup.hpp"
#include "support/template.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <cstdint>
#include <stdexcept>

namespace tessalune::assets {

namespace {

// The template is decompressed once and shared: the shell renders it on every load of the
// isolation frame.
const std::string& page_template() {
    // Initialisation of a local static is thread-safe and happens once. If it throws, the static
    // stays uninitialised and the next call tries again.
    static const std::string page = [] {
        std::string out(embedded::kIsolationPageSize, '\0');
        // Goes in as the buffer's capacity and comes back as the number of bytes written, so the
        // check below also catches a page shorter than its recorded size.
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

} // namespace

std::string isolation_page() {
    return page_template();
}

std::string_view script(std::string_view stem) {
    const auto scripts = embedded::kScripts;
    // Requires kScripts to be sorted by stem. The search yields the first entry not less than the
    // key: looking for "b" among "a" and "c" lands on "c", hence the equality test afterwards.
    const auto found = std::lower_bound(
        scripts.begin(), scripts.end(), stem,
        [](const embedded::Script& entry, std::string_view key) { return entry.stem < key; });
    if (found == scripts.end() || found->stem != stem) {
        throw std::out_of_range("no embedded script named \"" + std::string(stem) + "\"");
    }
    return found->text;
}

std::string_view file(std::string_view name) {
    const auto files = embedded::kFiles;
    // The same search keyed on the full name, directory part included, so kFiles must be sorted by
    // name.
    const auto found =
        std::lower_bound(files.begin(), files.end(), name,
                         [](const embedded::File& entry, std::string_view key) { return entry.name < key; });
    if (found == files.end() || found->name != name) {
        throw std::out_of_range("no embedded file named \"" + std::string(name) + "\"");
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
    // Values are escaped before they are inserted, so a quote in one cannot end the attribute that
    // holds it.
    return fill_template(page_template(), {{"__TESSALUNE_ORIGIN__", escape_markup(main_origin)},
                                           {"__TESSALUNE_KEY__", escape_markup(key_base64)},
                                           {"__TESSALUNE_NONCE__", escape_markup(nonce)}});
}

} // namespace tessalune::assets
