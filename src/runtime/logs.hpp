// Log lines of the package's commands, bounded.
//
// A log record may carry text that a client sent: a tool name, a URL, an
// argument that an error echoes. Rendered whole, one such record can cost far
// more than its size (the MCP toolkit's rich handler lays out an exception's
// text in a time that grows with its square), and the server's requests wait
// for it. In a command's process every record is bounded when it is made:
//
//  * a message longer than kLoggedTextLimit characters is cut (mx::clipped);
//  * an exception whose text, or the text of one it was raised from or while
//    handling, is longer is written as Python writes a traceback, as plain
//    text, with each exception's text cut the same way.
//
// Records within the bound are left exactly as they were made.
#pragma once

#include "runtime/pch.hpp"

namespace mx {
namespace py = pybind11;

// Bounds `record` (a logging.LogRecord) as above, in place.
void bound_log_record(py::handle record);

// Makes every log record of this process bounded (logging's record factory
// wrapped once per process).
void bound_log_records();

}  // namespace mx
