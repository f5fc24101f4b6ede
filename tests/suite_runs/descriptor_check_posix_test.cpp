// fake_zav's own check for inherited descriptors, on which the catalogue and the repeated runs
// rely to see a leak: a shell opens descriptor 3 and starts the fake in its place.
#include "process/process.hpp"
#include "suite_runs/suite_runs.hpp"

#include <gtest/gtest.h>
#include <string>

namespace hook_chain::faults {
namespace {

process::Outcome run_fake_through_shell(const std::string& redirections) {
    const ScratchDirectory scratch;
    return process::run_process(
        {"/bin/sh",
         {"-c", redirections + " exec \"$0\" hook-check", HOOK_CHAIN_FAKE_ZAV},
         {{"QEL_HOME", (scratch.path() / ".qel").string()},
          {"HOOK_CHAIN_FAKE_FAULT", ""},
          {"ZAV_SESSION_ID", "no-such-session"}},
         "{}"});
}

TEST(FakeDescriptorCheck, FakeRefusesToRunWithAnInheritedDescriptor) {
    const process::Outcome outcome = run_fake_through_shell("exec 3</dev/null;");
    EXPECT_EQ(outcome.exit_code, 97);
    EXPECT_EQ(outcome.stderr_bytes, "fake_zav: inherited descriptors beyond 0, 1 and 2: 3\n");
    EXPECT_EQ(outcome.stdout_bytes, "");
}

TEST(FakeDescriptorCheck, FakeRunsWithOnlyTheThreeStandardStreams) {
    const process::Outcome outcome = run_fake_through_shell("");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes, "");
}

} // namespace
} // namespace hook_chain::faults
