// YAML input of the parser: the package's bounded YAML reader (see
// runtime/yaml_read.hpp), unless the module's `safe_load` was replaced.
#include "mirovex/core/tools/http_tool/parser_state.hpp"

#include "runtime/yaml_read.hpp"

namespace mirovex_parser {

YamlLoad load_yaml(Parser& p, py::handle text) {
    py::object load = p.global("safe_load");
    if (!load.is(p.safe_load)) return YamlLoad{load(text), py::object()};
    mx::YamlRead read = mx::read_yaml(text);
    return YamlLoad{read.value, read.refused};
}

}  // namespace mirovex_parser
