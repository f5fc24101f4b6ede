// The registry's session cache as the integrity cases judge it: after the hooks have run, and
// while they run.
//
// The tool lays the cache out as it likes, so long as each session's entry names its agent.
// When the whole file is one JSON object, a session's entry is its member: the agent's name, or
// an object or array that holds the name among its strings, at any depth
// ({"SESSION": {"zav_id": "AGENT", "cached_at": N}}). Otherwise the file is read as lines, and
// a line that holds both the session and the agent's name is the session's entry. The names a
// case gives its sessions and agents all have one length, so that none holds another.
#pragma once

#include "harness/check.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::integrity {

struct CachedSession {
    std::string session;
    std::string agent;
};

// What one read of the cache found.
struct CacheRead {
    bool utf8 = false;        // the file is valid UTF-8
    bool json_object = false; // the whole file is one JSON object
    std::vector<bool> named;  // by session: whether the file names the session's agent
};

CacheRead read_cache_text(std::string_view text, const std::vector<CachedSession>& sessions);

// Reads the cache again and again while hooks run and, once they have ended, judges every
// read in its order and the file as they left it. No read may show a file that is not whole:
// one that is not valid UTF-8, or, in a JSON cache (one that is one JSON object after a round
// of hooks), one that is not one JSON object. And no session that a read named may go missing
// from a later one.
class CacheWatch {
public:
    CacheWatch(std::filesystem::path cache, std::vector<CachedSession> sessions);

    const std::filesystem::path& path() const noexcept { return cache_; }

    // Reads the cache until `finished` reaches `count`, and once more after that, keeping each
    // text that differs from the one before; stops at once when the run is interrupted. A read
    // that does not find the file, or cannot open it, is no read. One thread at a time, and
    // none while the round is judged.
    void read_until(const std::atomic<std::size_t>& finished, std::size_t count);
    // Judges the reads made while the round ran, and then `after`, the file as the round left
    // it; returns what that read found. The first fault found is kept for check().
    CacheRead judge_round(std::string_view after);
    // Fails the case with the first fault any read showed, pointing at the case's line that
    // called it; returns when none did.
    void check(harness::SourceLocation where = harness::SourceLocation::current()) const;

private:
    void judge(std::string_view text, bool while_running);

    std::filesystem::path cache_;
    std::vector<CachedSession> sessions_;
    std::vector<std::string> reads_; // the texts read while the round ran, in order
    std::vector<bool> seen_;         // by session: whether a read named it
    bool json_ = false;              // whether the cache was one JSON object after a round
    std::string fault_;              // the first fault found, empty while none was
    std::string fault_text_;         // the read that showed it
};

} // namespace hook_chain::integrity
