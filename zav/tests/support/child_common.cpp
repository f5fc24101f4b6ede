#include "support/child.hpp"
#include "support/temp_home.hpp"

#include <random>

namespace zav::testing {

Outcome run_child(const std::vector<std::string>& args, const Env& env, const std::string& input,
                  const std::filesystem::path& scratch) {
    const std::string stem = "child-" + std::to_string(std::random_device{}());
    ChildPlan plan{args,
                   env,
                   scratch / (stem + ".in"),
                   Output::file,
                   scratch / (stem + ".out"),
                   scratch / (stem + ".err")};
    write_text(plan.input, input);
    Child child(plan);
    Outcome outcome;
    outcome.exit_code = child.wait();
    outcome.out = read_text(plan.output);
    outcome.err = read_text(plan.errors);
    return outcome;
}

} // namespace zav::testing
