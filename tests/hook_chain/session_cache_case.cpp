// hook-check records which agent a session belongs to in the registry's session cache.
#include "fixtures/agent_registration.hpp"
#include "fixtures/files.hpp"
#include "fixtures/sandbox_home.hpp"
#include "harness/check.hpp"
#include "hook_chain/cases.hpp"
#include "runner/tool_runner.hpp"
#include "text/text.hpp"

namespace hook_chain::cases {
using namespace harness;

void session_cache_populated_on_lookup() {
    const SandboxHome home = setup_home();
    register_agent(home.path(), "cache-agent", "test-session-cache-006");
    const auto cache = home.path() / ".qel" / "zavery" / ".session-cache";
    // Checked after registration and before the hook, so that a cache found later can only come
    // from the hook-check run.
    check(!path_exists(cache), "session cache should not pre-exist");

    const ToolRun run = run_hook_check(home.path(), "test-session-cache-006");

    check_eq(run.exit_code, 0);
    check(path_exists(cache), "session cache should be populated after hook-check lookup");
    // Read only once the file is known to exist. The two checks below look for the session id and
    // the agent's name anywhere in the text, so they do not depend on the layout of the cache.
    const std::string content = read_utf8_file(cache);
    check(contains(content, "test-session-cache-006"),
          {"session cache should contain the session_id, got: ", content});
    check(contains(content, "cache-agent"),
          {"session cache should map session_id to zav_id, got: ", content});
}

} // namespace hook_chain::cases
