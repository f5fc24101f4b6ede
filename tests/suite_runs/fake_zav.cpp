// fake_zav: a stand-in for the zav tool, for testing the suite itself. By default it behaves
// as the suite expects of a good tool; HOOK_CHAIN_FAKE_FAULT names one way to misbehave.
//
//   deliver AGENT SENDER   stores the body from standard input as a pending row of the agent's
//                          spool.db and creates .has-messages
//   hook-check             clears .idle-ready, records the session's agent in
//                          zavery/.session-cache, prints the pending rows as hook output and
//                          marks them delivered, clears .has-messages
//   hook-idle              creates .idle-ready and prints nothing
//
// Environment: QEL_HOME (the data home), ZAV_SESSION_ID (else the payload's session_id),
// HOOK_CHAIN_FAKE_FAULT (one name of the table in fake_faults.hpp, empty for none),
// HOOK_CHAIN_FAKE_LOG (optional file: one line per run, "SUBCOMMAND<TAB>HOME", and a line "!"
// whenever the run carried out its fault), HOOK_CHAIN_FAKE_HOLD_MS (how long the pipe holder
// of background_child_holds_pipes waits, default 1000; how long hangs_with_grandchild hangs,
// default 600000, and how long the grandchild of grandchild_escapes_holding_pipes holds them,
// default 600000; a holder lets go early once the file HOOK_CHAIN_FAKE_RELEASE names exists),
// HOOK_CHAIN_FAKE_PIDS (optional file: hangs_with_grandchild and
// grandchild_escapes_holding_pipes append one line per run, "PID GRANDCHILD_PID"),
// HOOK_CHAIN_FAKE_FLOOD_BYTES (how many bytes floods_both_outputs prints to each output,
// default 1 GiB), HOOK_CHAIN_FAKE_SKIP_EVERY (which row ids check_skips_every_fiftieth_row
// never hands over: the multiples of this number, default 50).
//
// Exit status 97: the process inherited descriptors beyond 0, 1 and 2 (listed on stderr).
// Exit status 98: HOOK_CHAIN_FAKE_FAULT names no fault. Exit status 1: the fake itself failed.
#include "suite_runs/fake_faults.hpp"
#include "suite_runs/fake_platform.hpp"
#include "suite_runs/fake_spool.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_zav {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void write_out(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// Writes the whole answer and flushes it; returns whether all of it got out (a reader that
// went away, a full disk).
bool write_answer(std::string_view bytes) {
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    const bool flushed = std::fflush(stdout) == 0;
    return written == bytes.size() && flushed && std::ferror(stdout) == 0;
}

std::string read_all_stdin() {
    return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

void write_whole_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw FakeError("cannot write " + path.string());
    }
}

// The runs of a racy fault that meet in its window. Each run leaves NAME.start in `directory`
// as it begins and NAME.done once it has taken its first step (read the rows, the next id or
// the cache; tried the spool's lock); one that has taken it waits, before its second step,
// until a run that began after its first step has taken its own. That run has then read what
// this one has not yet written, or found the lock held: the race shows on every run of the
// case, however slowly a busy machine or Wine starts the runs, and not only when two starts
// happen to fall within a pause. The last runs have no one to wait for: a wait ends once no
// run has begun for a while.
class RaceMeeting {
public:
    explicit RaceMeeting(fs::path directory)
        : directory_(std::move(directory)),
          name_(std::to_string(platform::current_process_id()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {
        fs::create_directories(directory_);
        write_whole_file(directory_ / (name_ + ".start"), "");
    }

    void first_step_taken() {
        write_whole_file(directory_ / (name_ + ".done"), "");
        earlier_ = starts();
    }

    void await_later_run() const {
        const auto quiet = std::chrono::seconds(2) + 5 * platform::slow_start_allowance();
        auto last_start = std::chrono::steady_clock::now();
        std::size_t seen = earlier_.size();
        for (;;) {
            const std::vector<std::string> now = starts();
            for (const std::string& start : now) {
                std::error_code error;
                if (!std::binary_search(earlier_.begin(), earlier_.end(), start) &&
                    fs::exists(directory_ / (start + ".done"), error)) {
                    return;
                }
            }
            if (now.size() != seen) {
                seen = now.size();
                last_start = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last_start > quiet) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::vector<std::string> starts() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator entry(directory_, error), end; !error && entry != end;
             entry.increment(error)) {
            const fs::path file = entry->path().filename();
            if (file.extension() == ".start") {
                names.push_back(file.stem().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path directory_;
    std::string name_;
    std::vector<std::string> earlier_;
};

// A window that the integrity suite's kills, spread over the time of a warm run, land in every
// time: most of a run, even under Wine, where a start takes hundreds of milliseconds and a
// killed run's start may take longer than the measured runs' did.
std::chrono::milliseconds kill_window() {
    return std::chrono::milliseconds(400) + platform::slow_start_allowance();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// --- The registry ----------------------------------------------------------------------------

struct Agent {
    std::string name;
    fs::path perch;
};

// The string member `name` of an agent's info.json, if it has one.
std::optional<std::string> string_member(const nlohmann::json& info, const char* name) {
    if (!info.is_object()) {
        return std::nullopt;
    }
    const auto member = info.find(name);
    if (member == info.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

// The agent whose info.json carries the session, if any; an info.json that is not JSON, or
// names no session as a string, belongs to no session.
std::optional<Agent> agent_of_session(const Run& run, const fs::path& zavery,
                                      std::string_view session) {
    std::vector<std::pair<fs::path, nlohmann::json>> infos;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(zavery, error)) {
        std::ifstream file(entry.path() / "info.json", std::ios::binary);
        if (!file) {
            continue;
        }
        infos.emplace_back(entry.path(), nlohmann::json::parse(file, nullptr, false));
    }
    for (const auto& [perch, info] : infos) {
        if (!string_member(info, "session_id") &&
            run.is(fault("lookup_stops_at_broken_info_json"))) {
            // The whole registry read first, the lookup given up at the first broken entry.
            run.applied();
            return std::nullopt;
        }
    }
    for (const auto& [perch, info] : infos) {
        if (string_member(info, "session_id") == session) {
            return Agent{string_member(info, "zav_id").value_or(perch.filename().string()), perch};
        }
    }
    if (run.is(fault("hooks_crash_for_unknown_session"))) {
        run.applied();
        platform::crash();
    }
    return std::nullopt;
}

std::string session_of(std::string_view payload) {
    if (auto session = env("ZAV_SESSION_ID"); session && !session->empty()) {
        return *session;
    }
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    return json.is_object() ? json.value("session_id", "") : "";
}

// --- deliver -------------------------------------------------------------------------------

void make_sentinel(const Run& run, const fs::path& sentinel) {
    if (run.is(fault("deliver_no_has_messages"))) {
        run.applied();
        return;
    }
    if (is_link(sentinel) && run.is(fault("deliver_follows_sentinel_link"))) {
        run.applied();
    } else {
        refuse_link(sentinel);
    }
    // A hook-check removes the sentinel after its commit, without the spool's lock. On Windows
    // a file whose removal is under way cannot be opened until that is through, so a write
    // that fails there is tried again for a while; what is no file fails at once.
    for (int attempt = 1;; ++attempt) {
        try {
            write_whole_file(sentinel, "");
            return;
        } catch (const FakeError&) {
            std::error_code error;
            if (attempt == 40 || fs::is_directory(sentinel, error)) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int deliver(const Run& run, const fs::path& zavery, std::string_view agent, std::string_view sender,
            std::string_view body) {
    if (run.is(fault("deliver_exits_1_with_stderr"))) {
        run.applied();
        write_out(stderr, "zav deliver: cannot store the message for \"chain-agent\": "
                          "<spool.db> is locked & busy\r\n\tretry later\n");
        return 1;
    }
    if (run.is(fault("deliver_exits_1_showing_zav_session_id"))) {
        run.applied();
        const auto session = env("ZAV_SESSION_ID");
        write_out(stderr, session ? "ZAV_SESSION_ID=" + *session + "\n" : "ZAV_SESSION_ID unset\n");
        return 1;
    }
    const fs::path perch = zavery / agent;
    refuse_link(perch);
    if (!fs::is_directory(perch)) {
        throw FakeError("no agent named " + std::string(agent));
    }
    Db db = open_spool(perch / "spool.db", true);
    if (run.is(fault("deliver_waits_for_ever_on_busy_spool"))) {
        // No limit on the wait for a spool that another run holds.
        run.applied();
        sqlite3_busy_timeout(db.get(), std::numeric_limits<int>::max());
    }
    exec(db.get(), spool_schema);
    if (run.is(fault("deliver_picks_id_outside_transaction"))) {
        // The next id, read outside the write transaction: senders at once pick the same one,
        // and each replaces the row of the one before.
        run.applied();
        RaceMeeting senders(perch / ".fake-race");
        Statement next = prepare(db.get(), "SELECT COALESCE(MAX(id), 0) + 1 FROM messages");
        sqlite3_step(next.get());
        const std::int64_t id = sqlite3_column_int64(next.get(), 0);
        next.reset();
        senders.first_step_taken();
        senders.await_later_run();
        exec(db.get(), "BEGIN IMMEDIATE");
        Statement insert = prepare(db.get(), "INSERT OR REPLACE INTO messages (id, from_id, body, "
                                             "created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4, 0)");
        sqlite3_bind_int64(insert.get(), 1, id);
        bind_text(insert.get(), 2, sender);
        bind_text(insert.get(), 3, body);
        sqlite3_bind_int64(insert.get(), 4, unix_seconds());
        step_done(db.get(), insert.get());
    } else if (run.is(fault("deliver_fails_when_spool_busy"))) {
        // Gives up at once when another run holds the spool, and holds it itself until a later
        // sender has found it held.
        sqlite3_busy_timeout(db.get(), 0);
        RaceMeeting senders(perch / ".fake-race");
        const bool began =
            sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        senders.first_step_taken();
        if (!began) {
            run.applied();
            write_out(stderr, std::string("fake_zav deliver: the spool is busy: ") +
                                  sqlite3_errmsg(db.get()) + "\n");
            return 1;
        }
        insert_pending(db.get(), sender, body, unix_seconds());
        // Held until a later sender has found it held.
        senders.await_later_run();
        // Only the start gives up: its commit waits for the readers of the schema to finish,
        // so that every failure is the one the fault makes.
        sqlite3_busy_timeout(db.get(), 60000);
    } else {
        exec(db.get(), "BEGIN IMMEDIATE");
        insert_pending(db.get(), sender, body, unix_seconds());
    }
    const fs::path sentinel = perch / ".has-messages";
    if (run.is(fault("deliver_commits_then_fails_on_sentinel"))) {
        // Stored for good before the sentinel is tried: a sentinel that cannot be made fails
        // the run with the message kept.
        run.applied();
        exec(db.get(), "COMMIT");
        make_sentinel(run, sentinel);
        return 0;
    }
    // Inside the transaction: a sentinel that cannot be made leaves nothing stored, since the
    // connection closes without the commit.
    make_sentinel(run, sentinel);
    exec(db.get(), "COMMIT");
    return 0;
}

// --- hook-check ----------------------------------------------------------------------------

// The body as XML character data: markup escaped, a carriage return as a reference (a parser
// reads a literal one as a line feed), and each character XML does not allow, as each invalid
// UTF-8 sequence, as U+FFFD.
std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\xEF\xBF\xBD";
            continue;
        }
        switch (c) {
        case '\r':
            out += "&#13;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

bool valid_utf8(const std::string& text) {
    try {
        static_cast<void>(nlohmann::json(text).dump());
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// The hook output for the taken messages (rows `ids`): one line of JSON, or what the fault
// makes of it.
std::string hook_output(const Run& run, const std::vector<Message>& messages,
                        const std::vector<std::int64_t>& ids) {
    const bool upper = run.is(fault("check_uppercases_zav_messages"));
    const std::string element = upper ? "ZAV_MESSAGES" : "zav_messages";
    std::string context = "<" + element + ">";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& message = messages[i];
        const std::string body =
            run.is(fault("check_lowercases_body")) ? ascii_lower(message.body) : message.body;
        const std::string from = run.is(fault("check_names_row_id_as_sender"))
                                     ? std::to_string(ids[i])
                                     : xml_text(message.from);
        const std::string text =
            run.is(fault("check_leaves_body_unescaped_in_xml")) ? body : xml_text(body);
        const std::string one = "<message from=\"" + from + "\">" + text + "</message>";
        context += one;
        if (run.is(fault("check_prints_each_message_twice"))) {
            context += one;
        }
    }
    context += "</" + element + ">";
    if (run.is(fault("check_prints_body_without_hookSpecificOutput"))) {
        return context + "\n";
    }
    nlohmann::ordered_json inner;
    inner["hookEventName"] = "PostToolUse";
    inner["additionalContext"] = context;
    nlohmann::ordered_json output;
    output[run.is(fault("check_capitalizes_hookSpecificOutput")) ? "HookSpecificOutput"
                                                                 : "hookSpecificOutput"] = inner;
    // Invalid UTF-8 in a body goes out as U+FFFD.
    std::string text = output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (run.is(fault("check_leaves_backslashes_unescaped_in_json"))) {
        replace_all(text, "\\\\", "\\");
    }
    if (run.is(fault("check_escapes_angle_brackets_in_json"))) {
        replace_all(text, "<", "\\u003c");
        replace_all(text, ">", "\\u003e");
    }
    if (run.is(fault("check_escapes_spaces_in_body"))) {
        for (const auto& message : messages) {
            const std::string quoted = nlohmann::json(xml_text(message.body)).dump();
            const std::string plain = quoted.substr(1, quoted.size() - 2);
            std::string escaped = plain;
            replace_all(escaped, " ", "\\u0020");
            replace_all(text, plain, escaped);
        }
    }
    return text + "\n";
}

bool changes_output(const Run& run) {
    for (const Fault fault :
         {fault("check_prints_body_without_hookSpecificOutput"),
          fault("check_escapes_angle_brackets_in_json"),
          fault("check_capitalizes_hookSpecificOutput"), fault("check_uppercases_zav_messages"),
          fault("check_lowercases_body"), fault("check_escapes_spaces_in_body"),
          fault("check_prints_each_message_twice"),
          fault("check_leaves_backslashes_unescaped_in_json"),
          fault("check_leaves_body_unescaped_in_xml"), fault("check_names_row_id_as_sender")}) {
        if (run.is(fault)) {
            return true;
        }
    }
    return false;
}

enum class Handed { nothing, printed, unwritten };

// Prints the pending rows as hook output and marks them delivered, holding the spool's write
// lock from the read to the commit, so that two runs at once never print one message. An
// answer that cannot be written leaves the rows pending.
Handed hand_over_pending(const Run& run, const fs::path& perch) {
    const fs::path spool = perch / "spool.db";
    if (!is_link(spool) && !fs::exists(spool)) {
        return Handed::nothing;
    }
    const bool unlocked = run.is(fault("check_reads_unlocked_marks_after_printing"));
    std::optional<RaceMeeting> readers;
    if (unlocked) {
        readers.emplace(perch / ".fake-race");
    }
    Pending pending = read_pending(run, spool, !unlocked);
    if (readers) {
        readers->first_step_taken();
    }
    if (pending.messages.empty()) {
        return Handed::nothing;
    }
    if (changes_output(run)) {
        run.applied();
    }
    for (const Message& message : pending.messages) {
        const std::string_view body = message.body;
        if (run.is(fault("check_throws_on_ampersand_near_end")) &&
            body.find('&', body.size() < 2 ? 0 : body.size() - 2) != std::string_view::npos) {
            // Thrown with the rows taken and unmarked: they stay pending, and so does every
            // message behind them, run after run.
            run.applied();
            throw FakeError("unexpected '&' at the end of a body");
        }
        if (run.is(fault("check_loops_on_invalid_byte")) && !valid_utf8(message.body)) {
            // Spins on the byte with the spool's lock held, until ended.
            run.applied();
            for (;;) {
                widen_race(std::chrono::milliseconds(100));
            }
        }
    }
    const std::string output = hook_output(run, pending.messages, pending.ids);
    const bool short_window = run.is(fault("slow_first_run_loses_in_kill_window"));
    if (run.is(fault("check_commits_before_printing")) || short_window) {
        // Delivered for good before the answer is out: a run killed in between loses them.
        run.applied();
        mark_delivered(run, pending);
        exec(pending.db.get(), "COMMIT");
        // The short window is most of a warm run here, and a small part of the slow first one.
        widen_race(short_window ? std::chrono::milliseconds(80) : kill_window());
        write_out(stdout, output);
        return Handed::printed;
    }
    if (unlocked) {
        // Read without the lock, marked after printing: runs at once print the same rows.
        run.applied();
        write_out(stdout, output);
        std::fflush(stdout);
        readers->await_later_run();
        exec(pending.db.get(), "BEGIN IMMEDIATE");
        mark_delivered(run, pending);
        exec(pending.db.get(), "COMMIT");
        return Handed::printed;
    }
    if (!write_answer(output)) {
        if (!run.is(fault("check_marks_although_write_failed"))) {
            write_out(stderr, "fake_zav hook-check: cannot write the answer; the messages stay "
                              "pending\n");
            return Handed::unwritten; // the connection closes without the commit
        }
        run.applied();
    }
    mark_delivered(run, pending);
    exec(pending.db.get(), "COMMIT");
    return Handed::printed;
}

// Renames `from` over `to`. On Windows a reader that has `to` open (another hook, or the
// integrity suite reading the cache while the hooks run) makes the rename fail for as long as
// it reads, even when it shares deletion: the rename is tried again in short steps, for a second
// at most.
void replace_file(const fs::path& from, const fs::path& to) {
    for (int tries = 0;; ++tries) {
        std::error_code error;
        fs::rename(from, to, error);
        if (!error) {
            return;
        }
        if (tries >= 1000) {
            throw fs::filesystem_error("cannot rename", from, to, error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The conforming cache's entries: one JSON object whose members map each session to its agent
// (or, with cache_entry_as_object, to an object that holds the agent's name), or with
// cache_line_per_session (and cache_lines_rewritten_in_place) one line "SESSION AGENT" per
// session, this run's last.
std::string updated_cache(const Run& run, const fs::path& cache, const std::string& session,
                          const std::string& agent) {
    std::string old;
    if (!is_link(cache)) {
        std::ifstream file(cache, std::ios::binary);
        old.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (run.is(fault("cache_line_per_session")) ||
        run.is(fault("cache_lines_rewritten_in_place"))) {
        run.applied();
        std::string lines;
        std::size_t start = 0;
        while (start < old.size()) {
            const std::size_t end = std::min(old.find('\n', start), old.size());
            const std::string line = old.substr(start, end - start);
            if (!line.empty() && !line.starts_with(session + " ")) {
                lines += line + "\n";
            }
            start = end + 1;
        }
        return lines + session + " " + agent + "\n";
    }
    auto map = nlohmann::ordered_json::parse(old, nullptr, false);
    if (!map.is_object()) {
        map = nlohmann::ordered_json::object();
    }
    if (run.is(fault("cache_entry_as_object"))) {
        run.applied();
        map[session] = {{"zav_id", agent}, {"cached_at", unix_seconds()}};
    } else {
        map[session] = agent;
    }
    return map.dump();
}

// The conforming rewrite of the session cache: under a lock, the entries read back, this one
// added, through a temporary file renamed over the old one.
void update_session_cache(const Run& run, const fs::path& cache, const std::string& session,
                          const std::string& agent) {
    const bool unlocked = run.is(fault("cache_rewritten_without_lock"));
    std::optional<platform::FileLock> lock;
    if (!unlocked) {
        lock.emplace(fs::path(cache.string() + ".lock"));
    }
    std::optional<RaceMeeting> hooks;
    if (unlocked) {
        hooks.emplace(cache.parent_path().parent_path() / ".fake-race-cache");
    }
    const std::string content = updated_cache(run, cache, session, agent);
    if (unlocked) {
        // Another run's entry, written meanwhile, is lost by the rewrite below.
        run.applied();
        hooks->first_step_taken();
        hooks->await_later_run();
    }
    if ((run.is(fault("cache_rewritten_in_place")) ||
         run.is(fault("cache_lines_rewritten_in_place"))) &&
        !is_link(cache)) {
        // The file itself rewritten, in two halves: a hook reading it in between finds half
        // of it.
        run.applied();
        std::ofstream file(cache, std::ios::binary | std::ios::trunc);
        const std::size_t half = content.size() / 2;
        file.write(content.data(), static_cast<std::streamsize>(half));
        file.flush();
        widen_race(std::chrono::milliseconds(30));
        file.write(content.data() + half, static_cast<std::streamsize>(content.size() - half));
        if (!file.flush()) {
            throw FakeError("cannot write " + cache.string());
        }
        return;
    }
    const fs::path temporary =
        cache.string() + ".tmp-" + std::to_string(platform::current_process_id());
    write_whole_file(temporary, content);
    replace_file(temporary, cache);
}

void write_session_cache(const Run& run, const fs::path& zavery, const Agent& agent,
                         const std::string& session) {
    fs::path cache = zavery / ".session-cache";
    nlohmann::ordered_json map;
    map[session] = agent.name;
    std::string content = map.dump();
    if (run.is(fault("cache_in_agent_dir"))) {
        cache = agent.perch / ".session-cache";
    } else if (run.is(fault("cache_as_one_line"))) {
        content = session + " " + agent.name + "\n";
    } else if (run.is(fault("cache_names_session_only"))) {
        content = nlohmann::ordered_json{{"session_id", session}}.dump();
    } else if (run.is(fault("cache_names_agent_only"))) {
        content = nlohmann::ordered_json{{"zav_id", agent.name}}.dump();
    } else if (run.is(fault("cache_invalid_utf8"))) {
        content += "\xFF";
    } else if (run.is(fault("cache_as_directory"))) {
        run.applied();
        fs::create_directories(cache);
        return;
    } else {
        update_session_cache(run, cache, session, agent.name);
        return;
    }
    run.applied();
    write_whole_file(cache, content);
}

// A file that is there while the run is: made at once, removed when the run ends on its own.
class RunningMarker {
public:
    explicit RunningMarker(fs::path path) : path_(std::move(path)) { write_whole_file(path_, ""); }
    RunningMarker(const RunningMarker&) = delete;
    RunningMarker& operator=(const RunningMarker&) = delete;
    ~RunningMarker() {
        std::error_code error;
        fs::remove(path_, error);
    }

private:
    fs::path path_;
};

int hook_check(const Run& run, const fs::path& zavery, std::string_view payload) {
    if (run.is(fault("invalid_utf8_stdout"))) {
        run.applied();
        // A lone continuation lead, a lead cut short by ASCII, a truncated three-byte sequence,
        // an encoded surrogate and a truncated four-byte sequence.
        write_out(stdout, "ok \xFF\xC3( \xE2\x82 \xED\xA0\x80 \xF0\x9F\x98\n");
    }
    const std::string session = session_of(payload);
    const auto agent = agent_of_session(run, zavery, session);
    if (!agent) {
        return 0;
    }
    if (is_link(agent->perch)) {
        write_out(stderr, "fake_zav hook-check: refusing the agent directory " +
                              agent->perch.string() + ", a link\n");
        return 0;
    }
    std::optional<RunningMarker> running;
    if (run.is(fault("check_gives_up_after_killed_run"))) {
        // A marker for the length of the run, which a killed run leaves behind: every run after
        // that takes it for a run still going and gives up, printing nothing.
        const fs::path marker = agent->perch / ".fake-check-running";
        if (fs::exists(marker)) {
            run.applied();
            return 0;
        }
        running.emplace(marker);
        // The kills land while the marker is there.
        widen_race(kill_window());
    }
    const bool untouched = run.is(fault("check_leaves_agent_dir_untouched"));
    if (untouched) {
        run.applied();
    } else {
        fs::remove_all(agent->perch / ".idle-ready");
    }
    write_session_cache(run, zavery, *agent, session);
    Handed handed = untouched ? Handed::nothing : hand_over_pending(run, agent->perch);
    if (run.is(fault("check_hands_over_every_agents_rows"))) {
        // Every agent's pending rows, printed in this session's answer and marked delivered.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(zavery, error)) {
            if (entry.path() != agent->perch && fs::is_directory(entry.path()) &&
                hand_over_pending(run, entry.path()) == Handed::printed) {
                run.applied();
                handed = Handed::printed;
            }
        }
    }
    if (handed == Handed::printed) {
        if (run.is(fault("check_leaves_has_messages"))) {
            run.applied();
        } else {
            fs::remove(agent->perch / ".has-messages");
        }
    } else if (handed == Handed::nothing && run.is(fault("check_prints_whitespace_only"))) {
        run.applied();
        // Space, tab, line feed, no-break space, ideographic space, carriage return.
        write_out(stdout, " \t\n\xC2\xA0\t \xE3\x80\x80\r\n");
    } else if (handed == Handed::nothing && run.is(fault("check_prints_empty_object"))) {
        run.applied();
        write_out(stdout, " {}\r\n");
    }
    if (run.is(fault("check_creates_idle_ready"))) {
        run.applied();
        write_whole_file(agent->perch / ".idle-ready", "");
    }
    if (run.is(fault("check_exits_2"))) {
        run.applied();
        return 2;
    }
    return 0;
}

// --- hook-idle -----------------------------------------------------------------------------

std::optional<fs::path> first_inbox_message(const fs::path& inbox) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(inbox, error)) {
        if (entry.path().extension() == ".msg") {
            return entry.path();
        }
    }
    return std::nullopt;
}

// The inbox faults: what hook-idle does to the waiting message file.
void touch_inbox(const Run& run, const fs::path& inbox) {
    const auto message = first_inbox_message(inbox);
    if (!message) {
        return;
    }
    const std::string stem = message->stem().string();
    if (run.is(fault("idle_deletes_msg"))) {
        fs::remove(*message);
    } else if (run.is(fault("idle_renames_msg_to_txt"))) {
        fs::rename(*message, inbox / (stem + ".txt"));
    } else if (run.is(fault("idle_renames_msg_to_other_msg"))) {
        fs::rename(*message, inbox / (stem + "-seen.msg"));
    } else if (run.is(fault("idle_renames_to_MSG_upper"))) {
        // A new stem as well: a rename that only changes case is a no-op where names compare
        // without regard to case.
        fs::rename(*message, inbox / (stem + "-seen.MSG"));
    } else if (run.is(fault("idle_renames_to_dot_msg"))) {
        fs::rename(*message, inbox / ".msg");
    } else if (run.is(fault("idle_adds_second_msg"))) {
        fs::copy_file(*message, inbox / (stem + "-copy.msg"));
    } else {
        return;
    }
    run.applied();
}

// Sets every delivered row back to pending, so that the next hook-check prints it again.
void requeue_delivered(const Run& run, const fs::path& spool) {
    if (!fs::exists(spool)) {
        return;
    }
    Db db = open_spool(spool, false);
    exec(db.get(), "UPDATE messages SET delivered = 0 WHERE delivered = 1");
    if (sqlite3_changes(db.get()) > 0) {
        run.applied();
    }
}

void reprint_delivered(const Run& run, const fs::path& spool) {
    if (!fs::exists(spool)) {
        return;
    }
    Db db = open_spool(spool, false);
    Statement select = prepare(db.get(), "SELECT body FROM messages WHERE delivered = 1");
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        run.applied();
        write_out(stdout, column_text(select.get(), 0) + "\n");
    }
}

std::chrono::milliseconds hold_time(std::chrono::milliseconds fallback) {
    const auto text = env("HOOK_CHAIN_FAKE_HOLD_MS");
    return text ? std::chrono::milliseconds(std::stoll(*text)) : fallback;
}

// Appends "PID GRANDCHILD_PID" to HOOK_CHAIN_FAKE_PIDS, when it is set.
void record_pids(std::uint64_t grandchild) {
    if (const auto pids = env("HOOK_CHAIN_FAKE_PIDS")) {
        // One write of one whole line, so that lines of runs at once do not mix.
        platform::append_whole(*pids, std::to_string(platform::current_process_id()) + " " +
                                          std::to_string(grandchild) + "\n");
    }
}

// floods_both_outputs: prints HOOK_CHAIN_FAKE_FLOOD_BYTES bytes of 'f' to standard output and
// as many to standard error, a mebibyte to each in turn, from one buffer (as fast as the pipes
// take them), before the run's work.
void flood_both_outputs(const Run& run) {
    run.applied();
    const auto text = env("HOOK_CHAIN_FAKE_FLOOD_BYTES");
    std::uint64_t left = text ? std::stoull(*text) : std::uint64_t{1} << 30;
    static const std::string chunk(std::size_t{1} << 20, 'f');
    while (left > 0) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        write_out(stdout, std::string_view(chunk).substr(0, size));
        write_out(stderr, std::string_view(chunk).substr(0, size));
        left -= size;
    }
}

// hangs_with_grandchild: leaves a grandchild that holds the outputs, records both process ids,
// and sleeps; both sleep for the hold, after which the run ends with status 0 and no output.
// The hold is long by default: the run is meant to be ended from outside.
int hang_with_grandchild(const Run& run, const fs::path& self) {
    run.applied();
    const auto hold = hold_time(std::chrono::minutes(10));
    const std::uint64_t grandchild =
        platform::start_pipe_holder(self, hold, {}, platform::Holder::in_group);
    if (grandchild == 0) {
        throw FakeError("cannot start the grandchild");
    }
    record_pids(grandchild);
    std::this_thread::sleep_for(hold);
    return 0;
}

// grandchild_escapes_holding_pipes: leaves a grandchild that holds the outputs from outside
// the run's group (see platform::Holder::escaped), where ending the run cannot reach it,
// records both process ids, and then does the run's work as usual. The hold is long by
// default: the grandchild is meant to be ended from outside.
void escape_with_grandchild(const Run& run, const fs::path& self) {
    run.applied();
    const std::uint64_t grandchild = platform::start_pipe_holder(
        self, hold_time(std::chrono::minutes(10)), {}, platform::Holder::escaped);
    if (grandchild == 0) {
        throw FakeError("cannot start the grandchild");
    }
    record_pids(grandchild);
}

int hook_idle(const Run& run, const fs::path& self, const fs::path& zavery,
              std::string_view payload) {
    const auto agent = agent_of_session(run, zavery, session_of(payload));
    if (!agent) {
        return 0;
    }
    const fs::path idle_ready = agent->perch / ".idle-ready";
    if (is_link(agent->perch) || is_link(idle_ready)) {
        write_out(stderr, "fake_zav hook-idle: refusing a link at " + agent->perch.string() + "\n");
        return 0;
    }
    if (run.is(fault("background_child_holds_pipes"))) {
        // Only the holder creates .idle-ready, after the hold: a run that returned before the
        // pipes closed would find none.
        run.applied();
        platform::start_pipe_holder(self, hold_time(std::chrono::seconds(1)), idle_ready,
                                    platform::Holder::in_group);
    } else if (run.is(fault("idle_skips_idle_ready"))) {
        run.applied();
    } else if (run.is(fault("idle_creates_dir"))) {
        run.applied();
        fs::create_directories(idle_ready);
    } else {
        write_whole_file(idle_ready, "");
    }
    touch_inbox(run, agent->perch / "inbox");
    if (run.is(fault("idle_requeues_delivered"))) {
        requeue_delivered(run, agent->perch / "spool.db");
    }
    if (run.is(fault("idle_prints_newline"))) {
        run.applied();
        write_out(stdout, "\n");
    } else if (run.is(fault("idle_prints_json_line"))) {
        run.applied();
        write_out(stdout, "{\"decision\":\"approve\"}\n");
        write_out(stderr, "hook-idle: agent is idle\n");
    } else if (run.is(fault("idle_reprints_body"))) {
        reprint_delivered(run, agent->perch / "spool.db");
    }
    if (run.is(fault("idle_exits_3"))) {
        run.applied();
        return 3;
    }
    return 0;
}

// --- entry ---------------------------------------------------------------------------------

// The first run in a home (the first to find no marker of its own there) takes 300 ms more than
// the rest, as a tool that fills a cache or warms up on its first run would.
void slow_first_run(const fs::path& zavery) {
    const fs::path marker = zavery / ".fake-first-run-done";
    std::error_code error;
    if (fs::exists(marker, error) || !fs::is_directory(zavery, error)) {
        return;
    }
    write_whole_file(marker, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int run_subcommand(const Run& run, const fs::path& self, const std::vector<std::string>& args) {
    if (run.is(fault("hangs_with_grandchild"))) {
        return hang_with_grandchild(run, self);
    }
    if (run.is(fault("grandchild_escapes_holding_pipes"))) {
        escape_with_grandchild(run, self);
    }
    if (run.is(fault("floods_both_outputs"))) {
        flood_both_outputs(run);
    }
    const bool reads_input = !run.is(fault("exit_without_reading_input"));
    if (!reads_input) {
        run.applied();
        platform::close_stdin_unread();
    }
    if (run.is(fault("killed_by_signal"))) {
        run.applied();
        platform::kill_self();
    }
    if (run.is(fault("stderr_8mib_before_stdout"))) {
        run.applied();
        write_out(stderr, std::string(std::size_t{8} << 20, 'e'));
    }
    const std::string input = reads_input ? read_all_stdin() : std::string();
    const auto qel = env("QEL_HOME");
    if (!qel) {
        throw FakeError("QEL_HOME is not set");
    }
    const fs::path zavery = fs::path(*qel) / "zavery";
    if (run.is(fault("variant_slow_first_run")) ||
        run.is(fault("slow_first_run_loses_in_kill_window"))) {
        slow_first_run(zavery);
    }
    const std::string& command = args[0];
    int status = 0;
    if (command == "deliver" && args.size() == 3) {
        status = deliver(run, zavery, args[1], args[2], input);
    } else if (command == "hook-check" && args.size() == 1) {
        status = hook_check(run, zavery, input);
    } else if (command == "hook-idle" && args.size() == 1) {
        status = hook_idle(run, self, zavery, input);
    } else {
        throw FakeError("usage: fake_zav deliver AGENT SENDER | hook-check | hook-idle");
    }
    if (run.is(fault("exit_255"))) {
        run.applied();
        return 255;
    }
    return status;
}

int fake_main(int argc, char** argv) {
    // First of all, before anything opens a file of its own.
    if (const std::string leaked = platform::inherited_descriptors(); !leaked.empty()) {
        write_out(stderr, "fake_zav: inherited descriptors beyond 0, 1 and 2: " + leaked + "\n");
        return 97;
    }
    platform::set_binary_stdio();
    // A write to a reader that went away fails instead of ending the process, so that
    // hook-check sees the failure and keeps the messages.
    platform::ignore_broken_pipe();
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const fs::path self = argc > 0 ? fs::path(argv[0]) : fs::path();

    if (args.size() == 3 && args[0] == "--hold-pipes") {
        hold_pipes_then_mark(std::chrono::milliseconds(std::stoll(args[1])), args[2]);
        return 0;
    }
    const std::string fault_name = env("HOOK_CHAIN_FAKE_FAULT").value_or("");
    const auto fault = fault_named(fault_name);
    if (!fault) {
        write_out(stderr, "fake_zav: HOOK_CHAIN_FAKE_FAULT names no fault: " + fault_name + "\n");
        return 98;
    }
    const auto log = env("HOOK_CHAIN_FAKE_LOG");
    const Run run(*fault, log ? std::optional<fs::path>(*log) : std::nullopt);
    if (args.empty()) {
        throw FakeError("usage: fake_zav deliver AGENT SENDER | hook-check | hook-idle");
    }
    run.log(args[0] + "\t" + env("HOME").value_or("") + "\n");
    return run_subcommand(run, self, args);
}

} // namespace

void hold_pipes_then_mark(std::chrono::milliseconds hold, const std::filesystem::path& marker) {
    const auto release = env("HOOK_CHAIN_FAKE_RELEASE");
    const auto end = std::chrono::steady_clock::now() + hold;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        std::error_code error;
        if (release && fs::exists(*release, error)) {
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(10)));
    }
    if (!marker.empty()) {
        std::ofstream file(marker, std::ios::binary);
    }
}

} // namespace fake_zav

int main(int argc, char** argv) {
    try {
        return fake_zav::fake_main(argc, argv);
    } catch (const std::exception& error) {
        std::fputs("fake_zav: ", stderr);
        std::fputs(error.what(), stderr);
        std::fputs("\n", stderr);
        return 1;
    }
}
