// The zav executable: wires the process's arguments, environment and standard streams into
// run_zav.
#include "platform.hpp"
#include "zav/run.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        zav::platform::prepare_standard_streams();
        zav::Invocation inv;
        inv.args = zav::platform::utf8_arguments(argc, argv);
        inv.env = [](const std::string& name) {
            return zav::platform::environment_variable(name);
        };
        return zav::run_zav(inv, std::cin, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "zav: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "zav: unexpected failure\n";
    }
    return 1;
}
