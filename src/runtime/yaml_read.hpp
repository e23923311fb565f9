// Reading YAML: the one reader of every YAML text of the package (API
// documents, the file database's YAML files, descriptions files).
//
// A document is read as `yaml.safe_load` reads it (the same loader class, so
// the same tags, constructors and resolvers), with two differences that leave
// the result unchanged:
//  * Bounded: a document whose aliases expand it beyond a budget of nodes is
//    refused before any object of it is built. An alias makes the loaded
//    document share one object in many places; whatever walks the result pays
//    for every place, and the loader itself copies every entry of a merge key:
//    a few hundred bytes of nested aliases stand for billions of nodes.
//  * Fast: where PyYAML's C parser (libyaml) is installed, it scans and parses
//    the text, the node graph is built from its events here, and the loader's
//    own constructor builds the objects. Whatever that path does not read
//    (a syntax error, a refused document, a nesting deeper than it takes, a
//    constructor error) is read again by the pure-Python loader, so that every
//    error is the one `yaml.safe_load` gives, with its line and column.
#pragma once

#include "runtime/pch.hpp"

namespace mx {
namespace py = pybind11;

// What a YAML text gives: its value, or, for a document beyond the budget,
// the loader's error that says so (`yaml.composer.ComposerError`, not raised;
// `value` is then None). Any other error of the loader is raised. `stream` is
// what `yaml.safe_load` takes: text, bytes, or a file open for reading.
struct YamlRead {
    py::object value;
    py::object refused;
};
YamlRead read_yaml(py::handle stream);

// The same, the refusal raised.
py::object load_yaml(py::handle stream);

}  // namespace mx
