// The registered agent of a case and its mailbox under the sandbox home's .qel/zavery.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// The registration record: one line of compact JSON with the six members in order.
std::string info_json(std::string_view agent, std::uint64_t pid, std::string_view session_id);

// Creates .qel/zavery/AGENT with its inbox, info.json and, last, the empty ready file, and
// returns the agent's directory (the perch). Registering again rewrites info.json and ready.
std::filesystem::path register_agent(const std::filesystem::path& home, std::string_view agent,
                                     std::string_view session_id);

// The content of an inbox message file: "__REPLY_TO__:" SENDER, a line feed, BODY.
std::string inbox_message(std::string_view sender, std::string_view body);

// Nanoseconds since 1970 for the time `whole` seconds and `fraction` (0 to 999'999'999)
// nanoseconds after it. Unsigned 64 bits hold them until 2554-07-21 (a signed count of
// nanoseconds ends in 2262); fails the setup for a time before 1970 or after that.
std::uint64_t nanoseconds_since_1970(std::chrono::seconds whole, std::chrono::nanoseconds fraction);

// The file name for a message written at `nanoseconds` since 1970: N "-99999.msg".
std::string inbox_message_name(std::uint64_t nanoseconds);

// Writes one message file into the perch's inbox, named by the system clock.
void write_inbox_message(const std::filesystem::path& perch, std::string_view sender,
                         std::string_view body);

} // namespace hook_chain
