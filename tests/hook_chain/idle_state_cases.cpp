// The idle sentinel .idle-ready: hook-idle sets it, hook-check clears it, and hook-idle leaves
// a waiting inbox message alone.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/check.hpp"
#include "hook_chain/cases.hpp"
#include "runner/tool_runner.hpp"

#include <cstddef>

namespace hook_chain::cases {
using namespace harness;

void hook_idle_sets_idle_ready() {
    const SandboxHome home = setup_home();
    const auto perch = register_agent(home.path(), "idle-set-agent", "test-session-idle-004");
    // Registration must not leave the sentinel behind, or its presence after the run would prove
    // nothing about hook-idle.
    check_plain(!path_exists(perch / ".idle-ready"), "!perch.join(\".idle-ready\").exists()");

    const ToolRun run = run_hook_idle(home.path(), "test-session-idle-004");

    check_eq(run.exit_code, 0, "hook-idle should always exit 0");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

void hook_check_clears_idle_ready() {
    const SandboxHome home = setup_home();
    const auto perch = register_agent(home.path(), "idle-agent", "test-session-idle-003");
    // No hook-idle has run in this home, so the sentinel is planted by hand; the check after it
    // confirms there is something for hook-check to clear.
    write_file(perch / ".idle-ready", "");
    check_plain(path_exists(perch / ".idle-ready"), "perch.join(\".idle-ready\").exists()");

    const ToolRun run = run_hook_check(home.path(), "test-session-idle-003");

    check_eq(run.exit_code, 0);
    check(!path_exists(perch / ".idle-ready"),
          ".idle-ready should be cleared by hook-check (agent is busy)");
}

// The message is placed in the agent's inbox rather than its spool, and must survive a hook-idle
// run that still sets the sentinel.
void hook_idle_leaves_messages_for_poll() {
    const SandboxHome home = setup_home();
    const auto perch =
        register_agent(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
    write_inbox_message(perch, "late-sender", "Late message for idle drain");

    const ToolRun run = run_hook_idle(home.path(), "test-session-idle-drain-005");

    check_eq(run.exit_code, 0);
    // Stricter than the white space test used for an empty hook-check: here even a single newline
    // on stdout fails the case.
    check(run.stdout_text.empty(),
          {"hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ",
           run.stdout_examined()});
    // One message was written, so a count of 1 means hook-idle neither consumed nor duplicated it.
    // Only files with the msg extension are counted, and their contents are not read.
    const std::size_t messages = count_entries_with_extension(perch / "inbox", "msg");
    check_eq(messages, 1u, "inbox message should remain for poll to deliver");
    check(path_exists(perch / ".idle-ready"),
          ".idle-ready should be set after hook-idle completes");
}

} // namespace hook_chain::cases
