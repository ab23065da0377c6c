// Build-time embedding of resources/: writes a header and a source that hold the isolation page
// (Brotli, quality 11), every page script as text, the content-policy hash sources of the
// isolation page's inline scripts and style element, and other files as text under a name.
//
// Usage:
//   tessalune_embed --header OUT.hpp --source OUT.cpp --isolation-page index.html
//                   [--define NAME=VALUE]... [--file NAME=PATH]... SCRIPT.js...
// Each --define replaces NAME by VALUE in the scripts (never in the isolation page, whose
// placeholders the shell fills in when it serves the page, nor in the named files).

#include <algorithm>
#include <array>
#include <brotli/encode.h>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kPagePlaceholders = {"__TESSALUNE_ORIGIN__", "__TESSALUNE_KEY__",
                                                               "__TESSALUNE_NONCE__"};
constexpr std::string_view kNonceAttribute = "nonce=\"__TESSALUNE_NONCE__\"";

struct Options {
    fs::path header;
    fs::path source;
    fs::path isolation_page;
    std::vector<std::pair<std::string, std::string>> defines;
    std::vector<std::pair<std::string, fs::path>> files;
    std::vector<fs::path> scripts;
};

struct Element {
    std::string name;     // "script" or "style"
    std::string open_tag; // From '<' to '>' inclusive.
    std::string text;     // Exactly what lies between the open tag and the end tag.
};

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        fail("cannot write " + path.string());
    }
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--header") {
            options.header = value();
        } else if (arg == "--source") {
            options.source = value();
        } else if (arg == "--isolation-page") {
            options.isolation_page = value();
        } else if (arg == "--define") {
            const std::string define = value();
            const auto equals = define.find('=');
            if (equals == std::string::npos || equals == 0) {
                fail("--define expects NAME=VALUE, got " + define);
            }
            options.defines.emplace_back(define.substr(0, equals), define.substr(equals + 1));
        } else if (arg == "--file") {
            const std::string file = value();
            const auto equals = file.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == file.size()) {
                fail("--file expects NAME=PATH, got " + file);
            }
            options.files.emplace_back(file.substr(0, equals), file.substr(equals + 1));
        } else if (arg.starts_with("--")) {
            fail("unknown option " + std::string(arg));
        } else {
            options.scripts.emplace_back(arg);
        }
    }
    if (options.header.empty() || options.source.empty() || options.isolation_page.empty()) {
        fail("--header, --source and --isolation-page are required");
    }
    return options;
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool ends_tag_name(std::string_view text, std::size_t at) {
    return at < text.size() &&
           (text[at] == '>' || text[at] == '/' || std::isspace(static_cast<unsigned char>(text[at])) != 0);
}

// The inline script and style elements of the page, in document order. The page is our own,
// so a small scanner is enough: it skips comments and reads script and style contents as raw
// text up to their end tag, as the HTML parser does.
std::vector<Element> raw_text_elements(std::string_view page) {
    std::vector<Element> elements;
    std::size_t at = 0;
    while ((at = page.find('<', at)) != std::string_view::npos) {
        if (page.substr(at).starts_with("<!--")) {
            const auto end = page.find("-->", at + 4);
            if (end == std::string_view::npos) {
                fail("unterminated comment in the isolation page");
            }
            at = end + 3;
            continue;
        }
        std::string name;
        for (std::string_view candidate : {"script", "style"}) {
            if (starts_with_ignoring_case(page, at + 1, candidate) &&
                ends_tag_name(page, at + 1 + candidate.size())) {
                name = candidate;
            }
        }
        if (name.empty()) {
            ++at;
            continue;
        }
        const auto open_end = page.find('>', at);
        if (open_end == std::string_view::npos) {
            fail("unterminated <" + name + "> tag in the isolation page");
        }
        const std::string end_tag = "</" + name;
        std::size_t close = std::string_view::npos;
        for (auto i = open_end + 1; i + end_tag.size() <= page.size(); ++i) {
            if (starts_with_ignoring_case(page, i, end_tag) && ends_tag_name(page, i + end_tag.size())) {
                close = i;
                break;
            }
        }
        const auto close_end = close == std::string_view::npos ? close : page.find('>', close);
        if (close_end == std::string_view::npos) {
            fail("no end tag for <" + name + "> in the isolation page");
        }
        elements.push_back(Element{name, std::string(page.substr(at, open_end + 1 - at)),
                                   std::string(page.substr(open_end + 1, close - open_end - 1))});
        at = close_end + 1;
    }
    return elements;
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// "'sha256-<base64>'": the base64 of the SHA-256 digest of the element's text content.
std::string hash_source(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) {
        fail("SHA-256 failed");
    }
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest.data(),
                                       static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(length));
    return "'sha256-" + base64 + "'";
}

struct PageHashes {
    std::array<std::string, 2> scripts;
    std::string style;
};

// Checks the page's shape and computes its hash sources. Every check here guards an assumption
// the shell relies on when it serves the page with a hash-based policy.
PageHashes check_isolation_page(std::string_view page) {
    if (page.find('\r') != std::string_view::npos) {
        // The HTML parser turns CR LF into LF, so the hashed text would differ from the file.
        fail("the isolation page must use LF line endings");
    }
    for (const auto placeholder : kPagePlaceholders) {
        if (count(page, placeholder) != 1) {
            fail("the isolation page must hold " + std::string(placeholder) + " exactly once");
        }
    }
    const auto elements = raw_text_elements(page);
    std::vector<const Element*> scripts;
    std::vector<const Element*> styles;
    for (const auto& element : elements) {
        (element.name == "script" ? scripts : styles).push_back(&element);
        if (element.open_tag.find("src=") != std::string::npos) {
            fail("the isolation page's scripts must be inline");
        }
        if (element.text.find("<!--") != std::string::npos) {
            fail("inline " + element.name + " text must not contain \"<!--\"");
        }
        for (const auto placeholder : kPagePlaceholders) {
            if (element.text.find(placeholder) != std::string::npos) {
                fail("inline " + element.name + " text must not contain " + std::string(placeholder) +
                     ": filling it in would break the hash");
            }
        }
    }
    if (scripts.size() != 2 || styles.size() != 1) {
        fail("the isolation page must have exactly two inline scripts and one style element");
    }
    if (scripts[0]->open_tag.find(kNonceAttribute) == std::string::npos) {
        fail("the isolation page's first script must carry " + std::string(kNonceAttribute));
    }
    return PageHashes{{hash_source(scripts[0]->text), hash_source(scripts[1]->text)},
                      hash_source(styles[0]->text)};
}

std::string brotli(std::string_view input) {
    std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = output.size();
    if (BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                              reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                              reinterpret_cast<std::uint8_t*>(output.data())) != BROTLI_TRUE) {
        fail("Brotli compression failed");
    }
    output.resize(size);
    return output;
}

// A C++ string literal; octal escapes always take three digits, so a following digit cannot
// extend them. Long texts are split at line ends for readability of the generated file.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n\"\n    \"";
        } else if (byte >= 0x20 && byte < 0x7f && c != '?') {
            out += c;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        }
    }
    return out + "\"";
}

std::string byte_array(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += i % 16 == 0 ? "\n    " : " ";
        char hex[6];
        std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
        out += hex;
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

constexpr std::string_view kHeader = R"(// Generated by tools/embed from resources/. Do not edit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessalune::assets::embedded {

struct Script {
    std::string_view stem;
    std::string_view text;
};

// A file embedded as it is, under the name the build gave it.
struct File {
    std::string_view name;
    std::string_view text;
};

// The isolation page template as a Brotli stream, and its size once decompressed.
extern const std::span<const unsigned char> kIsolationPage;
extern const std::size_t kIsolationPageSize;

// The page scripts, sorted by file stem, with the build's definitions filled in.
extern const std::span<const Script> kScripts;

// The named files, sorted by name.
extern const std::span<const File> kFiles;

// Hash sources of the isolation page's two inline scripts (document order) and style element.
extern const std::string_view kIsolationScriptHashes[2];
extern const std::string_view kStyleHash;

} // namespace tessalune::assets::embedded
)";

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// Sorted by name, for the lookup by binary search; a name may appear once.
void sort_unique(NamedTexts& entries, const std::string& clash) {
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].first == entries[i - 1].first) {
            fail(clash + entries[i].first);
        }
    }
}

// Each text as a character array, then the table k<type>Table of {name, text} entries.
std::string text_table(const NamedTexts& entries, const std::string& type, const std::string& suffix) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += "// " + entries[i].first + suffix + "\nconstexpr char k" + type + std::to_string(i) +
               "[] =\n    " + literal(entries[i].second) + ";\n\n";
    }
    out += "constexpr std::array<" + type + ", " + std::to_string(entries.size()) + "> k" + type +
           "Table = {{\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto array = "k" + type + std::to_string(i);
        out += "    {" + literal(entries[i].first) + ", {" + array + ", sizeof " + array + " - 1}},\n";
    }
    return out + "}};\n\n";
}

std::string generate_source(const Options& options, const std::string& header_name) {
    const std::string page = read_file(options.isolation_page);
    const PageHashes hashes = check_isolation_page(page);

    NamedTexts scripts;
    for (const auto& path : options.scripts) {
        std::string text = read_file(path);
        for (const auto& [name, value] : options.defines) {
            text = replace_all(std::move(text), name, value);
        }
        scripts.emplace_back(path.stem().string(), std::move(text));
    }
    sort_unique(scripts, "two scripts share the stem ");

    NamedTexts files;
    for (const auto& [name, path] : options.files) {
        files.emplace_back(name, read_file(path));
    }
    sort_unique(files, "two files share the name ");

    std::string out = "// Generated by tools/embed from resources/. Do not edit.\n#include \"" + header_name +
                      "\"\n\n#include <array>\n\nnamespace tessalune::assets::embedded {\n\nnamespace {\n\n";
    out += "constexpr unsigned char kIsolationPageData[] = {" + byte_array(brotli(page)) + "\n};\n\n";
    out += text_table(scripts, "Script", ".js");
    out += text_table(files, "File", "");
    out += "} // namespace\n\n";
    out += "extern const std::span<const unsigned char> kIsolationPage = kIsolationPageData;\n";
    out += "extern const std::size_t kIsolationPageSize = " + std::to_string(page.size()) + ";\n";
    out += "extern const std::span<const Script> kScripts = kScriptTable;\n";
    out += "extern const std::span<const File> kFiles = kFileTable;\n";
    out += "extern const std::string_view kIsolationScriptHashes[2] = {" + literal(hashes.scripts[0]) + ", " +
           literal(hashes.scripts[1]) + "};\n";
    out += "extern const std::string_view kStyleHash = " + literal(hashes.style) + ";\n";
    out += "\n} // namespace tessalune::assets::embedded\n";
    return out;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        const std::string source = generate_source(options, options.header.filename().string());
        write_file(options.header, std::string(kHeader));
        write_file(options.source, source);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tessalune_embed: " << error.what() << '\n';
        return 1;
    }
}
