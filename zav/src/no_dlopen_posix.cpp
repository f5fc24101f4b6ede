// For the statically linked zav only. SQLite's Unix layer calls dlopen and its kin for loadable
// extensions, which zav never loads (it never calls sqlite3_load_extension). The link wraps
// those four names (-Wl,--wrap=dlopen and so on), so SQLite's references land here instead of
// on the C library's dlopen, which a static program cannot use anyway and which the linker
// warns about.
extern "C" {

void* __wrap_dlopen(const char*, int) {
    return nullptr;
}

char* __wrap_dlerror() {
    static char message[] = "zav loads no shared libraries";
    return message;
}

void* __wrap_dlsym(void*, const char*) {
    return nullptr;
}

int __wrap_dlclose(void*) {
    return 0;
}
}
