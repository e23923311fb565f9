// The parser's type mappings: OpenAPI type names and property type names to
// ToolParameter.ToolParameterType members. The tables are built once per
// enumeration and looked up with the interpreter's dict semantics.
#include "mirovex/core/tools/http_tool/parser_state.hpp"

namespace mirovex_parser {

// The two tables of the module's current ToolParameter.ToolParameterType
// (its members cannot be rebound: the enumeration's identity names them).
void Parser::refresh_tables() {
    py::object tp = global("ToolParameter");
    // An assignment to a class changes its version: while the version is the
    // one seen last, so is the enumeration.
    unsigned int version = PyType_Check(tp.ptr()) ? mx::type_version(reinterpret_cast<PyTypeObject*>(tp.ptr())) : 0;
    if (version != 0 && tables_for && tables_owner.is(tp) && version == tables_version) return;
    py::object t = tp.attr("ToolParameterType");
    tables_owner = tp;
    tables_version = PyType_Check(tp.ptr()) ? mx::type_version(reinterpret_cast<PyTypeObject*>(tp.ptr())) : 0;
    if (tables_for && tables_for.is(t)) return;
    py::dict a, b;
    a["integer"] = t.attr("NUMBER");
    a["number"] = t.attr("NUMBER");
    a["boolean"] = t.attr("BOOLEAN");
    a["string"] = t.attr("STRING");
    b["int"] = t.attr("INT");
    b["bool"] = t.attr("BOOL");
    b["number"] = t.attr("NUMBER");
    b["float"] = t.attr("FLOAT");
    b["string"] = t.attr("STRING");
    tool_type_table = a;
    property_type_table = b;
    string_member = t.attr("STRING");
    tables_for = t;
}


py::object get_property_type_flag(Parser& p, py::handle type_str) {
    p.refresh_tables();
    PyObject* v = PyDict_GetItemWithError(p.property_type_table.ptr(), type_str.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) fail();
    return p.string_member;
}

py::object get_tool_parameter_type(Parser& p, py::handle parameter) {
    p.refresh_tables();
    if (!truth(parameter)) return py::none();  // an empty mapping holds no type
    py::object typ = py::none();
    if (mx::contains(parameter, p.k.type)) {
        typ = item(parameter, p.k.type);
    } else if (mx::contains(parameter, p.k.schema)) {
        py::object schema = item(parameter, p.k.schema);
        if (mx::contains(schema, p.k.type)) typ = item(schema, p.k.type);
    }
    PyObject* v = PyDict_GetItemWithError(p.tool_type_table.ptr(), typ.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) fail();
    return py::none();
}

py::object call_get_property_type_flag(Parser& p, py::handle type_str) {
    if (py::object fn = p.sibling(M_GET_PROPERTY_TYPE_FLAG)) return fn(type_str);
    return get_property_type_flag(p, type_str);
}

py::object call_get_tool_parameter_type(Parser& p, py::handle parameter) {
    if (py::object fn = p.sibling(M_GET_TOOL_PARAMETER_TYPE)) return fn(parameter);
    return get_tool_parameter_type(p, parameter);
}

}  // namespace mirovex_parser
