// A child for the Windows process tests. It reports what it was started with, byte for byte,
// through WriteFile on its standard output, so that no C runtime text translation comes in:
//   win_probe env            each entry of its environment block, ended by a NUL
//   win_probe args ARG...    its arguments as CommandLineToArgvW splits its command line,
//                            each ended by a NUL
//   win_probe crt-args ARG...  the same as the C runtime hands them to main
//   win_probe exit HEX       ExitProcess with that code
//   win_probe sleep MS TEXT  prints TEXT after sleeping MS milliseconds
//   win_probe wait-event NAME MS  waits up to MS milliseconds for the named event to be set,
//                            then prints "released" (or "timeout")
//   win_probe flood-then-echo N  writes N bytes to each output before it reads its input,
//                            then copies the input to its standard output
//   win_probe tree FILE MS   starts "win_probe sleep MS -" without its outputs, writes
//                            "PID GRANDCHILD_PID" to FILE (whole, by a rename), then sleeps
//                            MS milliseconds
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// shellapi.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void put(std::string_view bytes, DWORD stream = STD_OUTPUT_HANDLE) {
    const HANDLE out = GetStdHandle(stream);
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

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

int tree(const char* file, const char* ms) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length >= 32768) {
        return 3;
    }
    // Not holding the outputs, the grandchild cannot keep the run going: if the run's end
    // missed it, it would be seen running after the run.
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + widen(ms) + L" -";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION grandchild{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &grandchild)) {
        return 3;
    }
    CloseHandle(grandchild.hThread);
    CloseHandle(grandchild.hProcess);
    const std::string ids =
        std::to_string(GetCurrentProcessId()) + " " + std::to_string(grandchild.dwProcessId);
    const std::wstring target = widen(file);
    const std::wstring partial = target + L".partial";
    const HANDLE out = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(out, ids.data(), static_cast<DWORD>(ids.size()), &written, nullptr);
    CloseHandle(out);
    if (!wrote || !MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 3;
    }
    Sleep(static_cast<DWORD>(std::strtoul(ms, nullptr, 10)));
    return 0;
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
    if (mode == "wait-event" && argc == 4) {
        wchar_t name[256];
        if (MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, name, 256) == 0) {
            return 3;
        }
        const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
        if (event == nullptr) {
            return 4;
        }
        const DWORD waited =
            WaitForSingleObject(event, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
        put(waited == WAIT_OBJECT_0 ? "released" : "timeout");
        CloseHandle(event);
        return 0;
    }
    if (mode == "flood-then-echo" && argc == 3) {
        const std::size_t size = std::strtoul(argv[2], nullptr, 10);
        put(std::string(size, 'o'));
        put(std::string(size, 'e'), STD_ERROR_HANDLE);
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
               got > 0) {
            put(std::string_view(buffer, got));
        }
        return 0;
    }
    if (mode == "tree" && argc == 4) {
        return tree(argv[2], argv[3]);
    }
    put("usage: win_probe env | args ARG... | crt-args ARG... | exit HEX | sleep MS TEXT"
        " | wait-event NAME MS | flood-then-echo N | tree FILE MS\n",
        STD_ERROR_HANDLE);
    return 2;
}
