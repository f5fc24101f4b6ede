/*
 * Assembles the Invocation from the platform functions; env looks a variable up only when it is
 * called.
 */
#include "platform.hpp"

namespace zav::platform {

Invocation process_invocation(int argc, char** argv) {
    prepare_standard_streams();
    Invocation inv;
    inv.args = utf8_arguments(argc, argv);
    inv.env = [](const std::string& name) {
        return environment_variable(name);
    };
    return inv;
}

} // namespace zav::platform
