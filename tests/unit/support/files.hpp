#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tessalune::testing {

// A fixture's files, written and read whole as bytes.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace tessalune::testing
