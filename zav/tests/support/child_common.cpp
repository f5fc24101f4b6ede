#include "support/child.hpp"
#include "support/temp_home.hpp"

#include <random>

namespace zav::testing {

Outcome run_child(const std::vector<std::string>& args, const Env& env, const std::string& input,
                  const std::filesystem::path& scratch) {
    const std::string stem = "child-" + std::to_string(std::random_device{}());
    ChildSpec spec{args,
                   env,
                   scratch / (stem + ".in"),
                   Output::file,
                   scratch / (stem + ".out"),
                   scratch / (stem + ".err")};
    write_text(spec.input, input);
    Child child(spec);
    Outcome outcome;
    outcome.exit_code = child.wait();
    outcome.out = read_text(spec.output);
    outcome.err = read_text(spec.errors);
    return outcome;
}

} // namespace zav::testing
