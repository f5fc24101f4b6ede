#include "hooks.hpp"

#include "clock.hpp"
#include "data_home.hpp"
#include "directory.hpp"
#include "files.hpp"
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

// The hook's JSON payload; an empty object when it is missing, empty or malformed.
nlohmann::json parse_payload(const std::string& text) {
    nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
    return payload.is_object() ? payload : nlohmann::json::object();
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
    constexpr std::string_view sentinel = ".has-messages";
    attempt(command, err, [&] { perch.remove(".idle-ready"); });

    // deliver makes the sentinel while it holds the spool's write lock, so the sentinel is
    // removed only while that lock is held too: a message committed after this hand-over then
    // always leaves its sentinel behind. Without a spool there is no lock to take; a spool that
    // appears meanwhile is handed over as usual.
    if (perch.kind("spool.db") == EntryKind::missing) {
        attempt(command, err, [&] { perch.remove(sentinel); });
        if (perch.kind("spool.db") == EntryKind::missing) {
            return;
        }
    }

    // The write lock is held from taking the rows to marking them delivered, so that two hooks
    // never hand over the same message, and the rows are marked only once the answer is out:
    // a failed write or a kill at any moment leaves them pending (at worst printed twice,
    // never lost).
    std::optional<SpoolTransaction> transaction;
    std::vector<SpoolMessage> messages;
    const std::int64_t now = unix_now(inv.clock);
    if (!attempt(command, err, [&] {
            transaction.emplace(perch.database_path("spool.db"), sqlite::OpenMode::existing,
                                database_open_flags());
            messages = transaction->pending(now);
        })) {
        return; // the messages, if any, still wait, and so does their sentinel
    }
    if (messages.empty()) {
        attempt(command, err, [&] { perch.remove(sentinel); });
        return;
    }
    const std::string event = string_field(payload, "hook_event_name").value_or("PostToolUse");
    if (!write_answer(out, hook_answer_json(event, render_messages(messages)), err)) {
        return;
    }
    if (!attempt(command, err, [&] { transaction->mark_delivered(now); })) {
        return; // rolled back: pending, with their sentinel
    }
    // A sentinel that cannot be removed is only stale; the commit goes ahead regardless.
    attempt(command, err, [&] { perch.remove(sentinel); });
    if (!attempt(command, err, [&] { transaction->commit(); })) {
        // The rows stay pending and are handed over again: their sentinel must say so.
        attempt(command, err, [&] { perch.touch(sentinel); });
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
        const nlohmann::json payload = parse_payload(read_all(in));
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
        const nlohmann::json payload = parse_payload(read_all(in));
        if (const auto dir = hook_agent_dir(inv, payload, "hook-idle", err)) {
            if (const auto perch = open_perch(*dir, "hook-idle", err)) {
                perch->touch(".idle-ready");
            }
        }
    });
    return 0;
}

} // namespace zav
