#pragma once

#include "support/logging.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <string>
#include <vector>

namespace tessalune::testing {

// Routes the log service to memory for one scope and hands back the lines without their
// timestamps ("[LEVEL][target] message"), which is what behaviour tests compare.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream)) {
        logging::LogOptions options;
        options.to_stdout = false;
        options.extra_sinks.push_back(m_sink);
        logging::init(options);
    }
    ~LogCapture() { logging::init(logging::LogOptions{}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(m_stream.str());
        for (std::string line; std::getline(in, line);) {
            // Drop "[date][time]".
            auto cut = line.find("][", line.find("][") + 2);
            out.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
        }
        return out;
    }

    void clear() { m_stream.str({}); }

private:
    std::ostringstream m_stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

} // namespace tessalune::testing
