// The table of modules served from the extension file.
#pragma once

#include <string>
#include <vector>

namespace mx::loader {

struct Entry {
    std::string name;         // dotted name it is served under
    std::string former_name;  // name before re-rooting; locations come from it
    bool package;
    bool has_code;            // a package with a body of its own, or a module
};

// The 37 entries, in table order.
std::vector<Entry>& module_table();

// Index of the entry with that dotted name, or -1.
int find_entry(const std::string& name);

// The name the entry's location is computed from.
const std::string& location_name(const Entry& e);

// The entry's location below the extension directory ("mirovex/cli/main.py").
std::string location(const Entry& e);
// The directory of a package entry.
std::string package_directory(const Entry& e);

// Directory of the loaded extension file (platform specific).
const std::string& extension_directory();

// Re-roots every entry below `last` (the package's short name) under `prefix.`.
void reroot(const std::string& prefix, const std::string& last);

}  // namespace mx::loader
