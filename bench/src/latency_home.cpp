#include "latency_home.hpp"

#include <stdexcept>

namespace bench {

namespace {
constexpr const char* session = "bench-session-latency";
}

LatencyHome::LatencyHome(const std::string& tool, int pending) {
    home_.write_settings(tool);
    perch_ = home_.register_agent("latency-agent", session);
    // The spool holds the messages; with none pending, one that was handed over already.
    seed_spool(perch_, "bench-sender", "Hello from the latency bench", pending > 0 ? pending : 1);
    command_ = {tool,
                {"hook-check"},
                {{"HOME", home_.path()},
                 {"USERPROFILE", home_.path()},
                 {"QEL_HOME", home_.path() + "/.qel"},
                 {"ZAV_SESSION_ID", session}},
                {},
                std::string(R"({"session_id":")") + session + R"("})"};
    // The first run fills the session cache (and, with none pending, takes the one message).
    const ChildResult first = run_child(command_);
    if (first.exit_code != 0 || !first.err.empty()) {
        throw std::runtime_error("hook-check failed in the latency home: " + first.err);
    }
    if (pending > 0) {
        refill();
    }
}

void LatencyHome::refill() const {
    mark_all_pending(perch_);
}

} // namespace bench
