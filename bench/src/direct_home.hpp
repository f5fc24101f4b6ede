// Sandbox homes built directly with system calls and plain SQLite, for the floors and the hook
// latency figures: the same files and rows the suite's fixtures leave, without their checks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bench {

// A fresh private directory in the system's temporary directory, removed with its contents on
// destruction.
class DirectHome {
public:
    DirectHome();
    DirectHome(const DirectHome&) = delete;
    DirectHome& operator=(const DirectHome&) = delete;
    ~DirectHome();

    const std::string& path() const noexcept { return path_; }

    // .claude/settings.json and .claude/LIVE_AGENT_IDS.json naming `tool`.
    void write_settings(std::string_view tool) const;
    // .qel/zavery/AGENT with inbox/, info.json and ready; returns that directory.
    std::string register_agent(std::string_view agent, std::string_view session) const;

private:
    std::string path_;
};

// Writes a whole file (created or truncated). Throws std::runtime_error.
void write_whole_file(const std::string& path, std::string_view bytes);

// Creates the spool's messages table and inserts `count` pending messages, each statement on
// its own (autocommit), as the suite's SpoolDb does for one message, or in one transaction
// when `count` > 1. Throws std::runtime_error.
void seed_spool(const std::string& perch, std::string_view from, std::string_view body, int count);

// The number of pending messages of the perch's spool; 0 when it has none. Throws
// std::runtime_error.
long pending_count(const std::string& perch);

// Marks every message of the spool pending again. Throws std::runtime_error.
void mark_all_pending(const std::string& perch);

} // namespace bench
