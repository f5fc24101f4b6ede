// zav with its test seams wired, for the tests that must stop a run at a chosen moment or run
// it under tight limits; never installed. Beyond what the zav executable reads:
//   ZAV_TEST_STALL_AT=MOMENT        stall when the run reaches MOMENT (see Invocation::seam):
//   ZAV_TEST_STALL_SIGNAL=FILE        create FILE there, then go on once FILE is removed
//   ZAV_TEST_STACK=BYTES            run on a thread with a stack of BYTES
//   ZAV_TEST_FILE_SIZE_LIMIT=BYTES  fail every write that takes a file past BYTES, as a full
//                                   disk fails it (exit 125 where the system has no such limit)
#include "platform.hpp"
#include "support/seamed.hpp"
#include "utf8_path.hpp"
#include "zav/run.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

std::optional<std::string> variable(const std::string& name) {
    return zav::platform::environment_variable(name);
}

// Says that the run reached its moment, and waits until the test lets it go on (or kills it).
void stall(const std::filesystem::path& signal) {
    std::ofstream(signal).put('\n');
    std::error_code ec;
    while (std::filesystem::exists(signal, ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        zav::Invocation inv = zav::platform::process_invocation(argc, argv);
        if (const std::optional<std::string> limit = variable("ZAV_TEST_FILE_SIZE_LIMIT")) {
            if (!zav::testing::limit_file_size(std::stoull(*limit))) {
                std::cerr << "zav_seamed: this system has no file size limit\n";
                return 125;
            }
        }
        if (const std::optional<std::string> moment = variable("ZAV_TEST_STALL_AT")) {
            const std::filesystem::path signal =
                zav::path_from_utf8(variable("ZAV_TEST_STALL_SIGNAL").value_or("zav-stalled"));
            inv.seam = [moment = *moment, signal](std::string_view reached) {
                if (reached == moment) {
                    stall(signal);
                }
            };
        }
        const auto run = [&inv] {
            return zav::run_zav(inv, std::cin, std::cout, std::cerr);
        };
        if (const std::optional<std::string> stack = variable("ZAV_TEST_STACK")) {
            return zav::testing::run_on_stack(std::stoull(*stack), run);
        }
        return run();
    } catch (const std::exception& e) {
        std::cerr << "zav_seamed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "zav_seamed: unexpected failure\n";
    }
    return 1;
}
