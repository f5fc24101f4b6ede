#include "support/seamed.hpp"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

namespace zav::testing {

namespace {

void* run_task(void* argument) {
    static_cast<StackTask*>(argument)->run();
    return nullptr;
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

} // namespace

int run_on_stack(std::size_t bytes, const std::function<int()>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    struct Destroy {
        pthread_attr_t* attributes;
        ~Destroy() { pthread_attr_destroy(attributes); }
    } destroy{&attributes};
    if (const int error = pthread_attr_setstacksize(&attributes, bytes); error != 0) {
        fail("pthread_attr_setstacksize " + std::to_string(bytes), error);
    }
    StackTask task{&body, 0, nullptr};
    pthread_t thread{};
    if (const int error = pthread_create(&thread, &attributes, &run_task, &task); error != 0) {
        fail("pthread_create", error);
    }
    pthread_join(thread, nullptr);
    return task.outcome();
}

bool limit_file_size(std::uint64_t bytes) {
    // Past the limit a write fails with EFBIG once SIGXFSZ, which would end the process, is
    // ignored: what a full disk does to the writer, for this process only.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

} // namespace zav::testing
