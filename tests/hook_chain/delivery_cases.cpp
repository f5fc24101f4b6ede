// hook-check and the messages that wait for the agent.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/spool_db.hpp"
#include "harness/check.hpp"
#include "hook_chain/cases.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"

namespace hook_chain::cases {
using namespace harness;

// An agent is registered but nothing is stored for it, so this is the empty case. White space on
// stdout still passes, so a lone newline from the tool does not fail it.
void hook_check_no_messages_returns_empty() {
    const SandboxHome home = setup_home();
    // The session id here must match the one passed to hook-check below, because the hook is given
    // only the session, not the agent's name.
    register_agent(home.path(), "empty-agent", "test-session-empty-001");

    const ToolRun run = run_hook_check(home.path(), "test-session-empty-001");

    check_eq(run.exit_code, 0, "hook-check should always exit 0");
    check(
        run.stdout_only_white_space(),
        {"hook-check with no messages should produce empty stdout, got: ", run.stdout_examined()});
}

void hook_check_drains_pending_message() {
    const SandboxHome home = setup_home();
    const auto perch = register_agent(home.path(), "msg-agent", "test-session-msg-002");
    {
        // The block ends this SpoolDb's life before the tool starts, so the case holds no spool
        // object of its own while hook-check works.
        SpoolDb spool = SpoolDb::open(perch);
        spool.create_schema();
        spool.insert_message("friend", "Hello from integration test", 0, 0);
    }
    // The row was inserted directly, without running deliver, so the sentinel is written by hand.
    // Without it the later check that the sentinel is gone would pass even if hook-check cleared
    // nothing.
    write_file(perch / ".has-messages", "");

    const ToolRun run = run_hook_check(home.path(), "test-session-msg-002");

    check_eq(run.exit_code, 0, "hook-check should always exit 0");
    check(contains(run.stdout_text, "hookSpecificOutput"),
          {"hook-check should output hookSpecificOutput JSON, got: ", run.stdout_examined()});
    check(contains(run.stdout_text, "Hello from integration test"),
          {"hook-check should include message body in output, got: ", run.stdout_examined()});
    check(contains(run.stdout_text, "zav_messages"),
          {"hook-check should wrap messages in zav_messages XML, got: ", run.stdout_examined()});
    check(!path_exists(perch / ".has-messages"),
          ".has-messages sentinel should be cleared after hook-check drain");
    // Opened anew to read what the run left. One row went in, so 1 delivered and 0 pending means
    // it was kept and marked; a deleted row would give 0 and 0.
    SpoolDb spool = SpoolDb::open(perch);
    check_eq(spool.count_messages(SpoolDb::delivered), 1,
             "spool message should be marked delivered after hook-check");
    check_eq(spool.count_messages(SpoolDb::pending), 0,
             "no pending messages should remain after hook-check");
}

} // namespace hook_chain::cases
