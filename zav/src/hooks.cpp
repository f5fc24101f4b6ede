#include "hooks.hpp"

#include "clock.hpp"
#include "data_home.hpp"
#include "files.hpp"
#include "json_text.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "session_cache.hpp"
#include "spool.hpp"
#include "xml.hpp"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

void hand_over_pending(const Invocation& inv, const nlohmann::json& payload, const fs::path& dir,
                       std::ostream& out, std::ostream& err) {
    constexpr std::string_view command = "hook-check";
    attempt(command, err, [&] { remove_if_present(dir / ".idle-ready"); });

    // The sentinel goes before the spool is read, not after: a message delivered in between
    // then leaves a fresh sentinel behind instead of one being lost.
    const fs::path sentinel = dir / ".has-messages";
    attempt(command, err, [&] { remove_if_present(sentinel); });

    const fs::path spool = dir / "spool.db";
    std::error_code ec;
    if (!fs::exists(spool, ec)) {
        return;
    }
    std::vector<SpoolMessage> messages;
    if (!attempt(command, err, [&] { messages = take_pending(spool, unix_now(inv.clock)); })) {
        attempt(command, err, [&] { touch(sentinel); });
        return;
    }
    if (messages.empty()) {
        return;
    }
    const std::string event = string_field(payload, "hook_event_name").value_or("PostToolUse");
    out << hook_answer_json(event, render_messages(messages)) << '\n' << std::flush;
}

} // namespace

int hook_check(const Invocation& inv, std::istream& in, std::ostream& out, std::ostream& err) {
    attempt("hook-check", err, [&] {
        const nlohmann::json payload = parse_payload(read_all(in));
        if (const auto dir = hook_agent_dir(inv, payload, "hook-check", err)) {
            hand_over_pending(inv, payload, *dir, out, err);
        }
    });
    return 0;
}

int hook_idle(const Invocation& inv, std::istream& in, std::ostream& err) {
    attempt("hook-idle", err, [&] {
        const nlohmann::json payload = parse_payload(read_all(in));
        if (const auto dir = hook_agent_dir(inv, payload, "hook-idle", err)) {
            touch(*dir / ".idle-ready");
        }
    });
    return 0;
}

} // namespace zav
