// What differs between platforms: where the loaded extension file lies and
// which separator module locations use.
#pragma once

#include <string>

namespace mx::loader {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Directory of the loaded extension file, as the operating system reports it.
std::string platform_extension_directory();

}  // namespace mx::loader
