/*
 * Keeps a fixed list of dotted module names, each marked as a package or not and as having code or
 * not, and maps each one to a `.py` path under the directory of the loaded extension file.
 * `location` builds the path from `location_name`, which prefers `former_name`. That lets `reroot`
 * serve entries under a new prefix while their paths stay where the files lie. `find_entry`
 * searches by the current name, so lookups after `reroot` must use the re-rooted names.
 * `extension_directory` asks the platform once and caches the answer.
 */
#include "loader/module_table.hpp"

#include "loader/platform.hpp"

namespace mx::loader {

std::vector<Entry>& module_table() {
    // Allocated with new and never freed, so the returned reference stays valid even during static
    // destruction at exit. The fields are initialised in the order name, former_name, package,
    // has_code, so former_name starts empty in every entry.
    static auto* table = new std::vector<Entry>{
        {"mirovex", "", true, true},
        {"mirovex.cli", "", true, false},
        {"mirovex.cli.fastapi_mcp_composition_serve", "", false, true},
        {"mirovex.cli.fastapi_mcp_toolmanage_serve", "", false, true},
        {"mirovex.cli.main", "", false, true},
        {"mirovex.cli.mcp_proxy_from_url_serve", "", false, true},
        {"mirovex.cli.proxy_mcp_composition_serve", "", false, true},
        {"mirovex.cli.proxy_openapi2mcp_serve", "", false, true},
        {"mirovex.cli.split_define_mcp_serve", "", false, true},
        {"mirovex.core", "", true, false},
        {"mirovex.core.base", "", true, false},
        {"mirovex.core.base.integration_mcp2fastapi", "", false, true},
        {"mirovex.core.composition", "", true, false},
        {"mirovex.core.composition.fastapi_mcp_composition", "", false, true},
        {"mirovex.core.composition.mcp_composition", "", false, true},
        {"mirovex.core.openapi", "", true, false},
        {"mirovex.core.openapi.openapi2mcp", "", false, true},
        {"mirovex.core.proxy", "", true, false},
        {"mirovex.core.proxy.mcp_proxy_from_url", "", false, true},
        {"mirovex.core.proxy.mcp_proxy_local2http", "", false, true},
        {"mirovex.core.split_define", "", true, false},
        {"mirovex.core.split_define.decorators", "", false, true},
        {"mirovex.core.split_define.yaml_mcp", "", false, true},
        {"mirovex.core.tools", "", true, false},
        {"mirovex.core.tools.http_tool", "", true, false},
        {"mirovex.core.tools.http_tool.api_tool", "", false, true},
        {"mirovex.core.tools.http_tool.parser", "", false, true},
        {"mirovex.core.tools.http_tool.ssrf_proxy", "", false, true},
        {"mirovex.core.tools.http_tool.tool_bundle", "", false, true},
        {"mirovex.core.tools.http_tool.tool_entities", "", false, true},
        {"mirovex.core.tools.mcp_tool", "", true, false},
        {"mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage", "", false, true},
        {"mirovex.core.tools.mcp_tool.mcp_tool_manager", "", false, true},
        {"mirovex.mcp_instance", "", false, true},
        {"mirovex.utils", "", true, false},
        {"mirovex.utils.cli_utils", "", false, true},
        {"mirovex.utils.file_db", "", false, true},
    };
    // Returned as a non-const reference: `reroot` renames entries in place, and every later caller
    // sees the new names.
    return *table;
}

// A linear scan that returns the first match. A name replaced by `reroot` no longer matches, so
// the result is -1.
int find_entry(const std::string& name) {
    const auto& t = module_table();
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].name == name) return static_cast<int>(i);
    return -1;
}

// Empty former_name means the entry was never re-rooted, so its current name still gives its
// location.
const std::string& location_name(const Entry& e) {
    return e.former_name.empty() ? e.name : e.former_name;
}

// Example with the separator '/': package "a.b" gives dir "a/b" and file "__init__", so
// "<ext>/a/b/__init__.py"; module "a.b.c" gives dir "a/b" and file "c", so "<ext>/a/b/c.py".
std::string location(const Entry& e) {
    const std::string& name = location_name(e);
    std::string dir, file;
    if (e.package) {
        dir = name;
        file = "__init__";
    } else {
        // Only the last dot splits the name; every earlier dot belongs to the directory.
        auto dot = name.rfind('.');
        dir = dot == std::string::npos ? std::string() : name.substr(0, dot);
        file = dot == std::string::npos ? name : name.substr(dot + 1);
    }
    // Dots are replaced in the directory part only; the file part holds none after the split.
    for (char& c : dir)
        if (c == '.') c = kPathSeparator;
    std::string out = extension_directory();
    // The separator is added only when the directory is known; an empty extension directory leaves
    // the path relative.
    if (!out.empty()) out += kPathSeparator;
    out += dir;
    out += kPathSeparator;
    out += file;
    out += ".py";
    return out;
}

// `location` always puts a separator before the file name, so rfind finds one. For a package this
// yields the package's own directory, e.g. "<ext>/a/b".
std::string package_directory(const Entry& e) {
    std::string loc = location(e);
    return loc.substr(0, loc.rfind(kPathSeparator));
}

// Initialised on the first call only; later calls return the same string without asking the
// platform again.
const std::string& extension_directory() {
    static const std::string dir = platform_extension_directory();
    return dir;
}

// Example: reroot("outer", "a") turns "a" and "a.b" into "outer.a" and "outer.a.b" but leaves "ab"
// alone, since only the exact name or the "a." prefix matches. former_name is set only the first
// time, so a second reroot adds another prefix while the location still comes from the original
// name.
void reroot(const std::string& prefix, const std::string& last) {
    for (auto& e : module_table()) {
        if (e.name == last || e.name.rfind(last + ".", 0) == 0) {
            if (e.former_name.empty()) e.former_name = e.name;
            e.name = prefix + "." + e.name;
        }
    }
}

}  // namespace mx::loader
