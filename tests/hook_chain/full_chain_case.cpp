// One agent through the whole chain: deliver, then hook-check, then hook-idle.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/check.hpp"
#include "hook_chain/cases.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"

namespace hook_chain::cases {
using namespace harness;

// No sentinel or message is planted by hand here: each step works on what the one before it left,
// so the order of the three runs matters.
void full_hook_chain_deliver_check_idle() {
    const SandboxHome home = setup_home();
    const auto perch = register_agent(home.path(), "chain-agent", "test-session-chain-007");

    // deliver addresses the agent by name while both hooks use the session id; the registration
    // above ties the two together.
    const ToolRun delivered =
        run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
    check_eq(delivered.exit_code, 0,
             {"deliver should exit 0, stderr: ", delivered.stderr_examined()});
    // Seeing the sentinel now gives meaning to the check after hook-check that it is gone.
    check(path_exists(perch / ".has-messages"), ".has-messages should be set after deliver");

    const ToolRun checked = run_hook_check(home.path(), "test-session-chain-007");
    check_eq(checked.exit_code, 0);
    check(contains(checked.stdout_text, "Chain test message"),
          {"hook-check should output the delivered message, got: ", checked.stdout_examined()});
    check_plain(!path_exists(perch / ".has-messages"), "!perch.join(\".has-messages\").exists()");
    // The absence here shows that the .idle-ready found at the end came from the hook-idle run.
    check_plain(!path_exists(perch / ".idle-ready"), "!perch.join(\".idle-ready\").exists()");

    const ToolRun idled = run_hook_idle(home.path(), "test-session-chain-007");
    check_eq(idled.exit_code, 0);
    // Drained means handed over once: the text hook-check printed must not appear a second time.
    check(idled.stdout_lacks("Chain test message"),
          "hook-idle should NOT re-output already drained messages");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}

} // namespace hook_chain::cases
