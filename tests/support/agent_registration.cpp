#include "agent_registration.hpp"

#include "check.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

namespace hook_chain {
namespace fs = std::filesystem;

std::string info_json(std::string_view agent, std::uint64_t pid, std::string_view session_id) {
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

std::string inbox_message_name(Uint128 nanoseconds) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanoseconds % 10)));
        nanoseconds /= 10;
    } while (nanoseconds != 0);
    return digits + "-99999.msg";
}

void write_inbox_message(const fs::path& perch, std::string_view sender, std::string_view body) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        harness::fail_setup("read the system clock: the time is before 1970-01-01 00:00:00 UTC");
    }
    const auto whole_seconds = duration_cast<seconds>(since_epoch);
    const auto fraction = duration_cast<nanoseconds>(since_epoch - whole_seconds);
    const Uint128 total = static_cast<Uint128>(whole_seconds.count()) * 1'000'000'000u +
                          static_cast<Uint128>(fraction.count());
    write_file(perch / "inbox" / inbox_message_name(total), inbox_message(sender, body));
}

} // namespace hook_chain
