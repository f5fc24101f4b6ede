// A child for the Windows process tests. It reports what it was started with, byte for byte,
// through WriteFile on its standard output, so that no C runtime text translation comes in:
//   win_probe env            each entry of its environment block, ended by a NUL
//   win_probe args ARG...    its arguments as CommandLineToArgvW splits its command line,
//                            each ended by a NUL
//   win_probe crt-args ARG...  the same as the C runtime hands them to main
//   win_probe exit HEX       ExitProcess with that code
//   win_probe sleep MS TEXT  prints TEXT after sleeping MS milliseconds
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdlib>
#include <cstring>
#include <shellapi.h>
#include <string>
#include <string_view>
#include <windows.h>

namespace {

void put(std::string_view bytes) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            ExitProcess(3);
        }
        bytes.remove_prefix(written);
    }
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

void put_entry(std::wstring_view text) {
    std::string bytes = narrow(text);
    bytes += '\0';
    put(bytes);
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "env") {
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            put_entry(entry);
        }
        FreeEnvironmentStringsW(block);
        return 0;
    }
    if (mode == "args") {
        int count = 0;
        wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
        for (int i = 2; i < count; ++i) {
            put_entry(args[i]);
        }
        LocalFree(args);
        return 0;
    }
    if (mode == "crt-args") {
        for (int i = 2; i < argc; ++i) {
            put(std::string_view(argv[i], std::strlen(argv[i]) + 1));
        }
        return 0;
    }
    if (mode == "exit" && argc == 3) {
        ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 16)));
    }
    if (mode == "sleep" && argc == 4) {
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        put(argv[3]);
        return 0;
    }
    put("usage: win_probe env | args ARG... | crt-args ARG... | exit HEX | sleep MS TEXT\n");
    return 2;
}
