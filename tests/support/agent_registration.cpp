/*
 * Builds on disk what a registered agent consists of, and puts messages into its inbox.
 * register_agent comes first: it creates the inbox and returns the perch that write_inbox_message
 * needs. The message's file name comes from the system clock by way of nanoseconds_since_1970, and
 * a time out of range fails the setup.
 */
#include "agent_registration.hpp"

#include "check.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace hook_chain {
namespace fs = std::filesystem;

std::string info_json(std::string_view agent, std::uint64_t pid, std::string_view session_id) {
    // ordered_json keeps the members in the order they are assigned; the plain json type would
    // sort them by name.
    nlohmann::ordered_json record;
    record["zav_id"] = agent;
    record["started"] = "12:00:00 PDT";
    record["mode"] = "listen";
    record["pid"] = pid;
    record["session_id"] = session_id;
    record["state"] = "listener";
    return record.dump();
}

fs::path register_agent(const fs::path& home, std::string_view agent, std::string_view session_id) {
    const fs::path perch = home / ".qel" / "zavery" / from_utf8(agent);
    make_directories(perch / "inbox");
    write_file(perch / "info.json", info_json(agent, platform::current_process_id(), session_id));
    // Written last, so whoever waits for this file finds the inbox and info.json already complete.
    write_file(perch / "ready", "");
    return perch;
}

std::string inbox_message(std::string_view sender, std::string_view body) {
    std::string content = "__REPLY_TO__:";
    content += sender;
    content += '\n';
    content += body;
    return content;
}

std::uint64_t nanoseconds_since_1970(std::chrono::seconds whole,
                                     std::chrono::nanoseconds fraction) {
    constexpr std::uint64_t per_second = 1'000'000'000;
    if (fraction.count() < 0 || static_cast<std::uint64_t>(fraction.count()) >= per_second) {
        harness::fail_setup("count the nanoseconds since 1970: a fraction of a second of " +
                            std::to_string(fraction.count()) + " ns");
    }
    const auto nanoseconds = static_cast<std::uint64_t>(fraction.count());
    // Dividing the limit avoids an overflow in the check itself. The last time accepted is
    // 18446744073 s and 709551615 ns, which gives exactly the largest 64-bit value; one nanosecond
    // more lowers the quotient to 18446744072 and is refused.
    if (whole.count() < 0 ||
        static_cast<std::uint64_t>(whole.count()) >
            (std::numeric_limits<std::uint64_t>::max() - nanoseconds) / per_second) {
        harness::fail_setup("count the nanoseconds since 1970: " + std::to_string(whole.count()) +
                            " s is before 1970-01-01 00:00:00 UTC or after 2554-07-21");
    }
    return static_cast<std::uint64_t>(whole.count()) * per_second + nanoseconds;
}

std::string inbox_message_name(std::uint64_t nanoseconds) {
    return std::to_string(nanoseconds) + "-99999.msg";
}

void write_inbox_message(const fs::path& perch, std::string_view sender, std::string_view body) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        harness::fail_setup("read the system clock: the time is before 1970-01-01 00:00:00 UTC");
    }
    // Rounds toward zero, which is down only because negative times were refused above. 1.5 s
    // splits into 1 s and 500000000 ns, so the full time is never held as signed nanoseconds.
    const auto whole_seconds = duration_cast<seconds>(since_epoch);
    const auto fraction = duration_cast<nanoseconds>(since_epoch - whole_seconds);
    write_file(perch / "inbox" /
                   inbox_message_name(nanoseconds_since_1970(whole_seconds, fraction)),
               inbox_message(sender, body));
}

} // namespace hook_chain
