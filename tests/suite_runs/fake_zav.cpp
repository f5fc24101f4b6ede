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
// HOOK_CHAIN_FAKE_FAULT (one name of the table below, empty for none),
// HOOK_CHAIN_FAKE_LOG (optional file: one line per run, "SUBCOMMAND<TAB>HOME", and a line "!"
// whenever the run carried out its fault), HOOK_CHAIN_FAKE_HOLD_MS (how long the pipe holder
// of background_child_holds_pipes waits, default 1000; how long hangs_with_grandchild hangs,
// default 600000, and how long the grandchild of grandchild_escapes_holding_pipes holds them,
// default 600000), HOOK_CHAIN_FAKE_PIDS (optional file: hangs_with_grandchild and
// grandchild_escapes_holding_pipes append one line per run, "PID GRANDCHILD_PID"),
// HOOK_CHAIN_FAKE_FLOOD_BYTES (how many bytes floods_both_outputs prints to each output,
// default 1 GiB).
//
// Exit status 97: the process inherited descriptors beyond 0, 1 and 2 (listed on stderr).
// Exit status 98: HOOK_CHAIN_FAKE_FAULT names no fault. Exit status 1: the fake itself failed.
#include "suite_runs/fake_platform.hpp"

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
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_zav {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

enum class Fault {
    none,
    // Every subcommand.
    exit_255,
    killed_by_signal,
    exit_without_reading_input,
    stderr_8mib_before_stdout,
    hangs_with_grandchild,
    grandchild_escapes_holding_pipes,
    floods_both_outputs,
    // deliver
    deliver_exits_1_with_stderr,
    deliver_exits_1_showing_zav_session_id,
    deliver_no_has_messages,
    // hook-check: its output
    check_exits_2,
    invalid_utf8_stdout,
    check_prints_whitespace_only,
    check_prints_empty_object,
    check_prints_body_without_hookSpecificOutput,
    check_escapes_angle_brackets_in_json,
    check_capitalizes_hookSpecificOutput,
    check_uppercases_zav_messages,
    check_lowercases_body,
    check_escapes_spaces_in_body,
    // hook-check: what it leaves behind
    check_leaves_has_messages,
    check_deletes_row,
    check_adds_pending_row,
    check_treats_zero_ttl_as_expired,
    check_leaves_agent_dir_untouched,
    check_creates_idle_ready,
    cache_in_agent_dir,
    cache_as_one_line,
    cache_names_session_only,
    cache_names_agent_only,
    cache_as_directory,
    cache_invalid_utf8,
    // hook-idle
    idle_exits_3,
    background_child_holds_pipes,
    idle_skips_idle_ready,
    idle_creates_dir,
    idle_prints_newline,
    idle_prints_json_line,
    idle_reprints_body,
    idle_deletes_msg,
    idle_renames_msg_to_txt,
    idle_renames_msg_to_other_msg,
    idle_renames_to_MSG_upper,
    idle_renames_to_dot_msg,
    idle_adds_second_msg,
};

struct FaultName {
    std::string_view name;
    Fault fault;
};

constexpr std::array fault_names{
    FaultName{"", Fault::none},
    FaultName{"exit_255", Fault::exit_255},
    FaultName{"killed_by_signal", Fault::killed_by_signal},
    FaultName{"exit_without_reading_input", Fault::exit_without_reading_input},
    FaultName{"stderr_8mib_before_stdout", Fault::stderr_8mib_before_stdout},
    FaultName{"hangs_with_grandchild", Fault::hangs_with_grandchild},
    FaultName{"grandchild_escapes_holding_pipes", Fault::grandchild_escapes_holding_pipes},
    FaultName{"floods_both_outputs", Fault::floods_both_outputs},
    FaultName{"deliver_exits_1_with_stderr", Fault::deliver_exits_1_with_stderr},
    FaultName{"deliver_exits_1_showing_zav_session_id",
              Fault::deliver_exits_1_showing_zav_session_id},
    FaultName{"deliver_no_has_messages", Fault::deliver_no_has_messages},
    FaultName{"check_exits_2", Fault::check_exits_2},
    FaultName{"invalid_utf8_stdout", Fault::invalid_utf8_stdout},
    FaultName{"check_prints_whitespace_only", Fault::check_prints_whitespace_only},
    FaultName{"check_prints_empty_object", Fault::check_prints_empty_object},
    FaultName{"check_prints_body_without_hookSpecificOutput",
              Fault::check_prints_body_without_hookSpecificOutput},
    FaultName{"check_escapes_angle_brackets_in_json", Fault::check_escapes_angle_brackets_in_json},
    FaultName{"check_capitalizes_hookSpecificOutput", Fault::check_capitalizes_hookSpecificOutput},
    FaultName{"check_uppercases_zav_messages", Fault::check_uppercases_zav_messages},
    FaultName{"check_lowercases_body", Fault::check_lowercases_body},
    FaultName{"check_escapes_spaces_in_body", Fault::check_escapes_spaces_in_body},
    FaultName{"check_leaves_has_messages", Fault::check_leaves_has_messages},
    FaultName{"check_deletes_row", Fault::check_deletes_row},
    FaultName{"check_adds_pending_row", Fault::check_adds_pending_row},
    FaultName{"check_treats_zero_ttl_as_expired", Fault::check_treats_zero_ttl_as_expired},
    FaultName{"check_leaves_agent_dir_untouched", Fault::check_leaves_agent_dir_untouched},
    FaultName{"check_creates_idle_ready", Fault::check_creates_idle_ready},
    FaultName{"cache_in_agent_dir", Fault::cache_in_agent_dir},
    FaultName{"cache_as_one_line", Fault::cache_as_one_line},
    FaultName{"cache_names_session_only", Fault::cache_names_session_only},
    FaultName{"cache_names_agent_only", Fault::cache_names_agent_only},
    FaultName{"cache_as_directory", Fault::cache_as_directory},
    FaultName{"cache_invalid_utf8", Fault::cache_invalid_utf8},
    FaultName{"idle_exits_3", Fault::idle_exits_3},
    FaultName{"background_child_holds_pipes", Fault::background_child_holds_pipes},
    FaultName{"idle_skips_idle_ready", Fault::idle_skips_idle_ready},
    FaultName{"idle_creates_dir", Fault::idle_creates_dir},
    FaultName{"idle_prints_newline", Fault::idle_prints_newline},
    FaultName{"idle_prints_json_line", Fault::idle_prints_json_line},
    FaultName{"idle_reprints_body", Fault::idle_reprints_body},
    FaultName{"idle_deletes_msg", Fault::idle_deletes_msg},
    FaultName{"idle_renames_msg_to_txt", Fault::idle_renames_msg_to_txt},
    FaultName{"idle_renames_msg_to_other_msg", Fault::idle_renames_msg_to_other_msg},
    FaultName{"idle_renames_to_MSG_upper", Fault::idle_renames_to_MSG_upper},
    FaultName{"idle_renames_to_dot_msg", Fault::idle_renames_to_dot_msg},
    FaultName{"idle_adds_second_msg", Fault::idle_adds_second_msg},
};

std::optional<Fault> fault_named(std::string_view name) {
    for (const auto& entry : fault_names) {
        if (entry.name == name) {
            return entry.fault;
        }
    }
    return std::nullopt;
}

// The fake's own failures (a database it cannot open, a missing agent for deliver).
class FakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void write_out(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One run of the fake: the chosen fault and the run log.
class Run {
public:
    Run(Fault fault, std::optional<fs::path> log) : fault_(fault), log_(std::move(log)) {}

    bool is(Fault fault) const noexcept { return fault_ == fault; }

    // Records in the run log that this run carried out its fault.
    void applied() const { log("!\n"); }

    void log(std::string_view line) const {
        if (log_) {
            std::ofstream file(*log_, std::ios::binary | std::ios::app);
            file << line;
        }
    }

private:
    Fault fault_;
    std::optional<fs::path> log_;
};

// --- SQLite -------------------------------------------------------------------------------

struct CloseDb {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

constexpr std::string_view spool_schema = "CREATE TABLE IF NOT EXISTS messages ("
                                          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                          " from_id TEXT NOT NULL,"
                                          " body TEXT NOT NULL,"
                                          " created_at INTEGER NOT NULL,"
                                          " ttl_seconds INTEGER NOT NULL DEFAULT 0,"
                                          " delivered INTEGER NOT NULL DEFAULT 0)";

[[noreturn]] void sqlite_failed(sqlite3* db, std::string_view what) {
    throw FakeError(std::string(what) + ": " + sqlite3_errmsg(db));
}

Db open_spool(const fs::path& path, bool create) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.string().c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        sqlite_failed(db.get(), "open " + path.string());
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

void exec(sqlite3* db, std::string_view sql) {
    if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite_failed(db, sql);
    }
}

Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        sqlite_failed(db, sql);
    }
    return Statement(raw);
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr
               ? std::string(text,
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}

void step_done(sqlite3* db, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) {
        sqlite_failed(db, sqlite3_sql(statement));
    }
}

void insert_pending(sqlite3* db, std::string_view from, std::string_view body,
                    std::int64_t created_at) {
    Statement insert = prepare(
        db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
    bind_text(insert.get(), 1, from);
    bind_text(insert.get(), 2, body);
    sqlite3_bind_int64(insert.get(), 3, created_at);
    step_done(db, insert.get());
}

std::int64_t unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// --- The registry ----------------------------------------------------------------------------

struct Agent {
    std::string name;
    fs::path perch;
};

// The agent whose info.json carries the session, if any.
std::optional<Agent> agent_of_session(const fs::path& zavery, std::string_view session) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(zavery, error)) {
        std::ifstream file(entry.path() / "info.json", std::ios::binary);
        if (!file) {
            continue;
        }
        const auto info = nlohmann::json::parse(file, nullptr, false);
        if (info.is_object() && info.value("session_id", "") == session) {
            return Agent{info.value("zav_id", entry.path().filename().string()), entry.path()};
        }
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

int deliver(const Run& run, const fs::path& zavery, std::string_view agent, std::string_view sender,
            std::string_view body) {
    if (run.is(Fault::deliver_exits_1_with_stderr)) {
        run.applied();
        write_out(stderr, "zav deliver: cannot store the message for \"chain-agent\": "
                          "<spool.db> is locked & busy\r\n\tretry later\n");
        return 1;
    }
    if (run.is(Fault::deliver_exits_1_showing_zav_session_id)) {
        run.applied();
        const auto session = env("ZAV_SESSION_ID");
        write_out(stderr, session ? "ZAV_SESSION_ID=" + *session + "\n" : "ZAV_SESSION_ID unset\n");
        return 1;
    }
    const fs::path perch = zavery / agent;
    if (!fs::is_directory(perch)) {
        throw FakeError("no agent named " + std::string(agent));
    }
    {
        Db db = open_spool(perch / "spool.db", true);
        exec(db.get(), spool_schema);
        insert_pending(db.get(), sender, body, unix_seconds());
    }
    if (run.is(Fault::deliver_no_has_messages)) {
        run.applied();
    } else {
        write_whole_file(perch / ".has-messages", "");
    }
    return 0;
}

// --- hook-check ----------------------------------------------------------------------------

struct Message {
    std::string from;
    std::string body;
};

// Takes the pending rows of the spool and marks them delivered, all in one transaction.
std::vector<Message> take_pending(const Run& run, const fs::path& spool) {
    std::vector<Message> taken;
    if (!fs::exists(spool)) {
        return taken;
    }
    Db db = open_spool(spool, false);
    exec(db.get(), "BEGIN IMMEDIATE");
    std::vector<std::int64_t> ids;
    {
        Statement select = prepare(db.get(), "SELECT id, from_id, body, ttl_seconds FROM messages "
                                             "WHERE delivered = 0 ORDER BY id");
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            if (run.is(Fault::check_treats_zero_ttl_as_expired) &&
                sqlite3_column_int64(select.get(), 3) == 0) {
                run.applied();
                continue;
            }
            ids.push_back(sqlite3_column_int64(select.get(), 0));
            taken.push_back({column_text(select.get(), 1), column_text(select.get(), 2)});
        }
    }
    const bool deletes = run.is(Fault::check_deletes_row);
    for (const std::int64_t id : ids) {
        Statement mark =
            prepare(db.get(), deletes ? "DELETE FROM messages WHERE id = ?1"
                                      : "UPDATE messages SET delivered = 1 WHERE id = ?1");
        sqlite3_bind_int64(mark.get(), 1, id);
        step_done(db.get(), mark.get());
    }
    if (deletes && !ids.empty()) {
        run.applied();
    }
    if (run.is(Fault::check_adds_pending_row) && !ids.empty()) {
        run.applied();
        insert_pending(db.get(), "zav", "delivery receipt", unix_seconds());
    }
    exec(db.get(), "COMMIT");
    return taken;
}

std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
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

// The hook output for the taken messages: one line of JSON, or what the fault makes of it.
std::string hook_output(const Run& run, const std::vector<Message>& messages) {
    const bool upper = run.is(Fault::check_uppercases_zav_messages);
    const std::string element = upper ? "ZAV_MESSAGES" : "zav_messages";
    std::string context = "<" + element + ">";
    for (const auto& message : messages) {
        const std::string body =
            run.is(Fault::check_lowercases_body) ? ascii_lower(message.body) : message.body;
        context +=
            "<message from=\"" + xml_text(message.from) + "\">" + xml_text(body) + "</message>";
    }
    context += "</" + element + ">";
    if (run.is(Fault::check_prints_body_without_hookSpecificOutput)) {
        return context + "\n";
    }
    nlohmann::ordered_json inner;
    inner["hookEventName"] = "PostToolUse";
    inner["additionalContext"] = context;
    nlohmann::ordered_json output;
    output[run.is(Fault::check_capitalizes_hookSpecificOutput) ? "HookSpecificOutput"
                                                               : "hookSpecificOutput"] = inner;
    std::string text = output.dump();
    if (run.is(Fault::check_escapes_angle_brackets_in_json)) {
        replace_all(text, "<", "\\u003c");
        replace_all(text, ">", "\\u003e");
    }
    if (run.is(Fault::check_escapes_spaces_in_body)) {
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
         {Fault::check_prints_body_without_hookSpecificOutput,
          Fault::check_escapes_angle_brackets_in_json, Fault::check_capitalizes_hookSpecificOutput,
          Fault::check_uppercases_zav_messages, Fault::check_lowercases_body,
          Fault::check_escapes_spaces_in_body}) {
        if (run.is(fault)) {
            return true;
        }
    }
    return false;
}

void write_session_cache(const Run& run, const fs::path& zavery, const Agent& agent,
                         const std::string& session) {
    fs::path cache = zavery / ".session-cache";
    nlohmann::ordered_json map;
    map[session] = agent.name;
    std::string content = map.dump();
    if (run.is(Fault::cache_in_agent_dir)) {
        cache = agent.perch / ".session-cache";
    } else if (run.is(Fault::cache_as_one_line)) {
        content = session + " " + agent.name + "\n";
    } else if (run.is(Fault::cache_names_session_only)) {
        content = nlohmann::ordered_json{{"session_id", session}}.dump();
    } else if (run.is(Fault::cache_names_agent_only)) {
        content = nlohmann::ordered_json{{"zav_id", agent.name}}.dump();
    } else if (run.is(Fault::cache_invalid_utf8)) {
        content += "\xFF";
    } else if (run.is(Fault::cache_as_directory)) {
        run.applied();
        fs::create_directories(cache);
        return;
    } else {
        write_whole_file(cache, content);
        return;
    }
    run.applied();
    write_whole_file(cache, content);
}

int hook_check(const Run& run, const fs::path& zavery, std::string_view payload) {
    if (run.is(Fault::invalid_utf8_stdout)) {
        run.applied();
        // A lone continuation lead, a lead cut short by ASCII, a truncated three-byte sequence,
        // an encoded surrogate and a truncated four-byte sequence.
        write_out(stdout, "ok \xFF\xC3( \xE2\x82 \xED\xA0\x80 \xF0\x9F\x98\n");
    }
    const std::string session = session_of(payload);
    const auto agent = agent_of_session(zavery, session);
    if (!agent) {
        return 0;
    }
    const bool untouched = run.is(Fault::check_leaves_agent_dir_untouched);
    if (untouched) {
        run.applied();
    } else {
        fs::remove_all(agent->perch / ".idle-ready");
    }
    write_session_cache(run, zavery, *agent, session);
    const std::vector<Message> messages =
        untouched ? std::vector<Message>{} : take_pending(run, agent->perch / "spool.db");
    if (!messages.empty()) {
        if (changes_output(run)) {
            run.applied();
        }
        write_out(stdout, hook_output(run, messages));
        if (run.is(Fault::check_leaves_has_messages)) {
            run.applied();
        } else {
            fs::remove(agent->perch / ".has-messages");
        }
    } else if (run.is(Fault::check_prints_whitespace_only)) {
        run.applied();
        // Space, tab, line feed, no-break space, ideographic space, carriage return.
        write_out(stdout, " \t\n\xC2\xA0\t \xE3\x80\x80\r\n");
    } else if (run.is(Fault::check_prints_empty_object)) {
        run.applied();
        write_out(stdout, " {}\r\n");
    }
    if (run.is(Fault::check_creates_idle_ready)) {
        run.applied();
        write_whole_file(agent->perch / ".idle-ready", "");
    }
    if (run.is(Fault::check_exits_2)) {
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
    if (run.is(Fault::idle_deletes_msg)) {
        fs::remove(*message);
    } else if (run.is(Fault::idle_renames_msg_to_txt)) {
        fs::rename(*message, inbox / (stem + ".txt"));
    } else if (run.is(Fault::idle_renames_msg_to_other_msg)) {
        fs::rename(*message, inbox / (stem + "-seen.msg"));
    } else if (run.is(Fault::idle_renames_to_MSG_upper)) {
        // A new stem as well: a rename that only changes case is a no-op where names compare
        // without regard to case.
        fs::rename(*message, inbox / (stem + "-seen.MSG"));
    } else if (run.is(Fault::idle_renames_to_dot_msg)) {
        fs::rename(*message, inbox / ".msg");
    } else if (run.is(Fault::idle_adds_second_msg)) {
        fs::copy_file(*message, inbox / (stem + "-copy.msg"));
    } else {
        return;
    }
    run.applied();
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
        std::ofstream file(*pids, std::ios::binary | std::ios::app);
        file << std::to_string(platform::current_process_id()) + " " + std::to_string(grandchild) +
                    "\n"
             << std::flush;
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
    const auto agent = agent_of_session(zavery, session_of(payload));
    if (!agent) {
        return 0;
    }
    const fs::path idle_ready = agent->perch / ".idle-ready";
    if (run.is(Fault::background_child_holds_pipes)) {
        // Only the holder creates .idle-ready, after the hold: a run that returned before the
        // pipes closed would find none.
        run.applied();
        platform::start_pipe_holder(self, hold_time(std::chrono::seconds(1)), idle_ready,
                                    platform::Holder::in_group);
    } else if (run.is(Fault::idle_skips_idle_ready)) {
        run.applied();
    } else if (run.is(Fault::idle_creates_dir)) {
        run.applied();
        fs::create_directories(idle_ready);
    } else {
        write_whole_file(idle_ready, "");
    }
    touch_inbox(run, agent->perch / "inbox");
    if (run.is(Fault::idle_prints_newline)) {
        run.applied();
        write_out(stdout, "\n");
    } else if (run.is(Fault::idle_prints_json_line)) {
        run.applied();
        write_out(stdout, "{\"decision\":\"approve\"}\n");
        write_out(stderr, "hook-idle: agent is idle\n");
    } else if (run.is(Fault::idle_reprints_body)) {
        reprint_delivered(run, agent->perch / "spool.db");
    }
    if (run.is(Fault::idle_exits_3)) {
        run.applied();
        return 3;
    }
    return 0;
}

// --- entry ---------------------------------------------------------------------------------

int run_subcommand(const Run& run, const fs::path& self, const std::vector<std::string>& args) {
    if (run.is(Fault::hangs_with_grandchild)) {
        return hang_with_grandchild(run, self);
    }
    if (run.is(Fault::grandchild_escapes_holding_pipes)) {
        escape_with_grandchild(run, self);
    }
    if (run.is(Fault::floods_both_outputs)) {
        flood_both_outputs(run);
    }
    const bool reads_input = !run.is(Fault::exit_without_reading_input);
    if (!reads_input) {
        run.applied();
        platform::close_stdin_unread();
    }
    if (run.is(Fault::killed_by_signal)) {
        run.applied();
        platform::kill_self();
    }
    if (run.is(Fault::stderr_8mib_before_stdout)) {
        run.applied();
        write_out(stderr, std::string(std::size_t{8} << 20, 'e'));
    }
    const std::string input = reads_input ? read_all_stdin() : std::string();
    const auto qel = env("QEL_HOME");
    if (!qel) {
        throw FakeError("QEL_HOME is not set");
    }
    const fs::path zavery = fs::path(*qel) / "zavery";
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
    if (run.is(Fault::exit_255)) {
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
    std::this_thread::sleep_for(hold);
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
