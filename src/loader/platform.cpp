/*
 * Finds the directory of the file that holds the code, by asking the system which loaded file
 * contains the address of `mirovex_extension_anchor`. On Windows the path comes from the module
 * handle, in its short form when one exists. Elsewhere `dladdr` supplies the name, and a relative
 * name is joined to the current directory. Both versions return the text before the last
 * separator, or an empty string when there is none.
 */
#include "loader/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#include <climits>
#endif

extern "C" void* mirovex_extension_anchor();

namespace mx::loader {

#ifdef _WIN32
std::string platform_extension_directory() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&mirovex_extension_anchor), &self);
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, buf, MAX_PATH);
    char shortbuf[MAX_PATH];
    // m is 0 when no short form can be had, and then the long path is kept.
    DWORD m = GetShortPathNameA(std::string(buf, n).c_str(), shortbuf, MAX_PATH);
    std::string path = m ? std::string(shortbuf, m) : std::string(buf, n);
    auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}
#else
std::string platform_extension_directory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&mirovex_extension_anchor), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    // dladdr can report the name in the form it was loaded by, which may be relative.
    if (!path.empty() && path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    auto pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}
#endif

}  // namespace mx::loader
