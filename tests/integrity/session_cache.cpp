/*
 * Checks that .session-cache stays whole and keeps its sessions while hook-check runs write it at
 * once. read_until collects the differing texts it reads during a round; judge_round then judges
 * them in the order read, followed by the text left after the round. What one text showed binds
 * the later ones, across rounds too: a session once named must stay named. The first fault is kept
 * with its text until check reports it.
 */
#include "integrity/session_cache.hpp"

#include "fixtures/platform.hpp"
#include "harness/case_context.hpp"
#include "harness/check.hpp"
#include "integrity/ledger.hpp"
#include "text/text.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

namespace hook_chain::integrity {
namespace fs = std::filesystem;

namespace {

// A cache larger than this is read only after the hooks have run: the reads while they run
// would each cost as much.
constexpr std::size_t watched_size = std::size_t{1} << 20;

// How many different texts one round's reads keep: far more than a round's hooks write.
constexpr std::size_t kept_reads = 10000;

// How deep an entry's value is searched for the agent's name: far deeper than any layout
// needs, and a bound on the recursion whatever the tool wrote.
constexpr int entry_depth = 16;

// Compares whole strings, and searches an object's values but not its keys. The string test comes
// before the depth test, so from a depth of 16 a string sixteen levels down still counts.
bool holds_string(const nlohmann::json& value, std::string_view text, int depth) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>() == text;
    }
    if (depth == 0 || !value.is_structured()) {
        return false;
    }
    for (const auto& item : value) {
        if (holds_string(item, text, depth - 1)) {
            return true;
        }
    }
    return false;
}

// The last line needs no newline: with none left, end becomes the text's size and start passes it,
// which ends the loop.
bool line_holds_both(std::string_view text, const CachedSession& entry) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (contains(line, entry.session) && contains(line, entry.agent)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

CacheRead read_cache_text(std::string_view text, const std::vector<CachedSession>& sessions) {
    CacheRead read;
    read.utf8 = is_valid_utf8(text);
    // With exceptions off, text that does not parse gives a discarded value, which is no object,
    // so the search falls back to lines.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    read.json_object = parsed.is_object();
    for (const CachedSession& entry : sessions) {
        if (read.json_object) {
            const auto member = parsed.find(entry.session);
            // named gets one element per session, in the order of sessions, which judge relies on
            // to match it with seen_ by index.
            read.named.push_back(member != parsed.end() &&
                                 holds_string(*member, entry.agent, entry_depth));
        } else {
            read.named.push_back(line_holds_both(text, entry));
        }
    }
    return read;
}

// seen_ takes its size from the member sessions_, the parameter having been moved from, so
// sessions_ must be declared before seen_.
CacheWatch::CacheWatch(fs::path cache, std::vector<CachedSession> sessions)
    : cache_(std::move(cache)), sessions_(std::move(sessions)), seen_(sessions_.size(), false) {}

void CacheWatch::read_until(const std::atomic<std::size_t>& finished, std::size_t count) {
    bool last = false;
    while (!last && !harness::interrupted()) {
        // The count is loaded before the read, so unless interrupted, one more read follows the
        // moment all runs are seen finished.
        last = finished.load() >= count;
        try {
            std::string text = platform::read_regular_file(cache_, watched_size);
            // Only a repeat of the text just kept is dropped: reads of A, A, B, A keep A, B, A, so
            // a return to an earlier state is still judged.
            if (text.size() < watched_size && reads_.size() < kept_reads &&
                (reads_.empty() || reads_.back() != text)) {
                reads_.push_back(std::move(text));
            }
        } catch (const std::system_error&) {
            // Not there yet, or (on Windows) held by a writer for a moment.
        }
        if (!last) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

CacheRead CacheWatch::judge_round(std::string_view after) {
    CacheRead read = read_cache_text(after, sessions_);
    // Set before the collected reads are judged, so that even in the first round a read that is
    // not a JSON object counts as torn if the round ended with one.
    json_ = json_ || read.json_object;
    for (const std::string& text : reads_) {
        judge(text, true);
    }
    reads_.clear();
    judge(after, false);
    return read;
}

void CacheWatch::judge(std::string_view text, bool while_running) {
    if (!fault_.empty()) {
        return;
    }
    const CacheRead read = read_cache_text(text, sessions_);
    const std::string when =
        while_running ? "while hook-check runs were running" : "after a round of hook-check runs";
    std::vector<std::string> vanished;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        // With seen_ {true, false} and named {false, true}, the first session has vanished; the
        // second is new and no fault.
        if (seen_[i] && !read.named[i]) {
            vanished.push_back(sessions_[i].session);
        }
    }
    // Damage to the whole file is reported ahead of vanished sessions, which a torn text would
    // often show as well.
    if (!read.utf8) {
        fault_ = "a read of .session-cache " + when + " found a torn file: not valid UTF-8";
    } else if (json_ && !read.json_object) {
        fault_ = "a read of .session-cache " + when +
                 " found a torn file: not one JSON object, as the cache is after a round";
    } else if (!vanished.empty()) {
        fault_ = std::to_string(vanished.size()) + " of " + std::to_string(sessions_.size()) +
                 " sessions vanished from .session-cache " + when +
                 ", after an earlier read had named their agents: " + name_list(vanished);
    }
    if (!fault_.empty()) {
        fault_text_ = std::string(text);
        return;
    }
    // Reached only by a text without fault; a session stays marked from then on.
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        seen_[i] = seen_[i] || read.named[i];
    }
}

void CacheWatch::check(harness::SourceLocation where) const {
    if (fault_.empty()) {
        return;
    }
    const harness::CallSite site(where);
    harness::add_note("the read of .session-cache that showed it: " +
                      escape_for_report_cut(fault_text_, harness::max_embedded_text) + "\n");
    harness::fail(fault_);
}

} // namespace hook_chain::integrity
