// The zav executable: wires the process's arguments, environment and standard streams into
// run_zav.
#include "platform.hpp"
#include "zav/run.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        return zav::run_zav(zav::platform::process_invocation(argc, argv), std::cin, std::cout,
                            std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "zav: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "zav: unexpected failure\n";
    }
    return 1;
}
