#include "hooks.hpp"

#include "clock.hpp"
#include "data_home.hpp"
#include "directory.hpp"
#include "files.hpp"
#include "json_document.hpp"
#include "json_text.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "session_cache.hpp"
#include "spool.hpp"
#include "xml.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zav {

namespace fs = std::filesystem;

namespace {

// The hook's JSON payload; an empty object when it is missing, empty or malformed. One nested
// too deeply for any sane payload is noted on `err`.
nlohmann::json parse_payload(const std::string& text, std::string_view command, std::ostream& err) {
    if (!nesting_within(text, max_json_depth)) {
        report(err, command,
               "ignoring the payload: it nests deeper than " + std::to_string(max_json_depth) +
                   " levels");
        return nlohmann::json::object();
    }
    nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
    if (!payload.is_object()) {
        return nlohmann::json::object();
    }
    return payload; // moved: a large payload is never copied
}

// The payload on `in`, parsed as parse_payload does. One longer than max_payload_bytes is
// malformed: the rest of it is left unread, and the hook goes on with a note on `err`.
nlohmann::json read_payload(std::istream& in, std::string_view command, std::ostream& err) {
    const std::optional<std::string> text = read_at_most(in, max_payload_bytes);
    if (!text) {
        report(err, command,
               "ignoring the payload: it is longer than " + std::to_string(max_payload_bytes) +
                   " bytes");
        return nlohmann::json::object();
    }
    return parse_payload(*text, command, err);
}

std::optional<std::string> string_field(const nlohmann::json& payload, std::string_view key) {
    const auto field = payload.find(key);
    if (field == payload.end() || !field->is_string()) {
        return std::nullopt;
    }
    return field->get<std::string>();
}

// ZAV_SESSION_ID when set and non-empty, else the payload's session_id.
std::optional<std::string> session_of(const Invocation& inv, const nlohmann::json& payload) {
    if (inv.env) {
        if (std::optional<std::string> session = inv.env("ZAV_SESSION_ID");
            session && !session->empty()) {
            return session;
        }
    }
    std::optional<std::string> session = string_field(payload, "session_id");
    if (session && session->empty()) {
        return std::nullopt;
    }
    return session;
}

// The directory of the agent this hook runs for; nullopt when the session belongs to none.
std::optional<fs::path> hook_agent_dir(const Invocation& inv, const nlohmann::json& payload,
                                       std::string_view command, std::ostream& err) {
    const std::optional<std::string> session = session_of(inv, payload);
    if (!session) {
        return std::nullopt;
    }
    const std::optional<fs::path> home = data_home(inv.env);
    if (!home) {
        report(err, command, "no data home: neither QEL_HOME nor HOME is set");
        return std::nullopt;
    }
    const fs::path registry = registry_dir(*home);
    std::error_code ec;
    if (!fs::is_directory(registry, ec)) {
        return std::nullopt;
    }
    const std::optional<std::string> agent = find_agent(registry, *session, command, err);
    if (!agent) {
        return std::nullopt;
    }
    return agent_dir(registry, *agent);
}

// Runs one step of a hook; a failure is reported and the hook goes on with its next step.
template <typename Step> bool attempt(std::string_view command, std::ostream& err, Step&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        report(err, command, e.what());
    } catch (...) {
        report(err, command, "unexpected failure");
    }
    return false;
}

// Writes the hook's answer whole and flushes it; false, with the reason on `err`, when the
// write fails (a full disk, a reader that went away).
bool write_answer(std::ostream& out, std::string_view answer, std::ostream& err) {
    errno = 0;
    out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
    out.put('\n');
    out.flush();
    if (out) {
        return true;
    }
    const int error = errno;
    std::string text = "cannot write the answer to standard output";
    if (error != 0) {
        text += ": ";
        text += std::generic_category().message(error);
    }
    report(err, "hook-check", text + "; the messages stay pending");
    return false;
}

void hand_over_pending(const Invocation& inv, const nlohmann::json& payload, const Directory& perch,
                       std::ostream& out, std::ostream& err) {
    constexpr std::string_view command = "hook-check";
    attempt(command, err, [&] { perch.remove(".idle-ready"); });

    // Without a spool nothing is pending. deliver creates the spool before it takes the
    // directory's lock to make the sentinel, so a spool still missing under that lock has no
    // row on its way whose sentinel this could remove; a spool that appears is handed over.
    if (perch.kind("spool.db") == EntryKind::missing) {
        bool missing = false;
        if (!attempt(command, err,
                     [&] {
                         const DirectoryLock lock = perch.lock(sentinel_lock_patience);
                         missing = perch.kind("spool.db") == EntryKind::missing;
                         if (missing) {
                             perch.remove(has_messages);
                         }
                     }) ||
            missing) {
            return;
        }
    }

    // The write lock is held from taking the rows to the commit, so that two hooks never hand
    // over the same message. The rows are marked inside the transaction before the answer is
    // written, and committed only once it is out: a run that cannot mark them (a full disk)
    // prints nothing, a failed write rolls the marks back, and a kill at any moment leaves them
    // pending (at worst printed twice, never lost).
    std::optional<SpoolTransaction> transaction;
    std::vector<SpoolMessage> messages;
    const std::int64_t now = unix_now(inv.clock);
    if (!attempt(command, err, [&] {
            transaction.emplace(perch.database_path("spool.db"), sqlite::OpenMode::existing,
                                database_open_flags());
            messages = transaction->pending(now);
            if (!messages.empty()) {
                transaction->mark_delivered(now);
            }
        })) {
        return; // the messages, if any, still wait, and so does their sentinel
    }
    if (messages.empty()) {
        // No row can arrive while the write lock is held: the sentinel is stale.
        attempt(command, err, [&] { perch.remove(has_messages); });
        return;
    }
    reach(inv, "hook-check:write");
    const std::string event = string_field(payload, "hook_event_name").value_or("PostToolUse");
    if (!write_answer(out, hook_answer_json(event, render_messages(messages)), err)) {
        return; // rolled back: pending, with their sentinel
    }
    // The sentinel goes only after the commit, under the directory's lock, which a deliver
    // holds from making its sentinel to committing its row: a row committed once this run has
    // released the spool keeps its sentinel. Without the lock the sentinel stays, only stale.
    std::optional<DirectoryLock> lock;
    attempt(command, err, [&] { lock.emplace(perch.lock(sentinel_lock_patience)); });
    reach(inv, "hook-check:commit");
    if (!attempt(command, err, [&] { transaction->commit(); })) {
        return; // rolled back: pending, with their sentinel
    }
    reach(inv, "hook-check:sentinel");
    if (lock) {
        attempt(command, err, [&] { perch.remove(has_messages); });
    }
}

// The directory of the hook's agent, opened; nullopt (reported) when it cannot be, which
// includes a directory that is a link: the hook then leaves its target alone.
std::optional<Directory> open_perch(const fs::path& dir, std::string_view command,
                                    std::ostream& err) {
    std::optional<Directory> perch;
    attempt(command, err, [&] { perch.emplace(dir); });
    return perch;
}

} // namespace

int hook_check(const Invocation& inv, std::istream& in, std::ostream& out, std::ostream& err) {
    attempt("hook-check", err, [&] {
        const nlohmann::json payload = read_payload(in, "hook-check", err);
        if (const auto dir = hook_agent_dir(inv, payload, "hook-check", err)) {
            if (const auto perch = open_perch(*dir, "hook-check", err)) {
                hand_over_pending(inv, payload, *perch, out, err);
            }
        }
    });
    return 0;
}

int hook_idle(const Invocation& inv, std::istream& in, std::ostream& err) {
    attempt("hook-idle", err, [&] {
        const nlohmann::json payload = read_payload(in, "hook-idle", err);
        if (const auto dir = hook_agent_dir(inv, payload, "hook-idle", err)) {
            if (const auto perch = open_perch(*dir, "hook-idle", err)) {
                perch->touch(".idle-ready");
            }
        }
    });
    return 0;
}

} // namespace zav
