// blobtide: a store of files and folders addressed by paths, kept in one
// SQLite database file. `from blobtide.FileSQLite import FileSQLite`.
//
// Paths are keys: "/data/tools/out.json". A path is normalised to begin with
// "/" and to hold no empty segment or trailing "/". Folders are entries of
// their own; adding a file makes its missing parent folders. Every write is
// one SQLite transaction, so an interrupted write leaves what was stored
// before intact.
//
// Text: paths and text content are stored as UTF-8 with the surrogateescape
// error handler, the way the interpreter turns file names into bytes, so a
// str that came from a file name (lone surrogates \udc80-\udcff) survives a
// round trip; a str that this handler cannot encode raises the interpreter's
// own UnicodeEncodeError. The database path goes through os.fsencode.
//
// Waiting: SQLite may wait for another connection's lock (the busy timeout).
// Every call into SQLite runs without the GIL, under the store's own mutex,
// so other threads of the process keep running meanwhile and two threads
// sharing one store never interleave their transactions.
#include <pybind11/pybind11.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// A failure found while the GIL is released; raised once it is held again.
struct StoreError {
    PyObject* type;
    int error_number = 0;       // 0: type(message); else type(errno, message, filename)
    std::string message;        // UTF-8
    std::string path;           // the filename, as stored (surrogateescape bytes)
    bool caller_path = false;   // the filename is the path the caller gave
    bool file_system = false;   // `path` is a file-system path (os.fsdecode it)
};

[[noreturn]] void fail_sqlite(sqlite3* db, const std::string& what = {}) {
    throw StoreError{PyExc_OSError, 0, "blobtide: " + (what.empty() ? std::string(sqlite3_errmsg(db)) : what), {},
                     false, false};
}

[[noreturn]] void fail_path(PyObject* type, int error_number, const char* message, const std::string& path,
                            bool caller_path = false) {
    throw StoreError{type, error_number, message, path, caller_path, false};
}

py::object decode_escaped(const std::string& bytes) {
    PyObject* r = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Raises the Python exception for a failure (GIL held).
[[noreturn]] void raise_error(const StoreError& e, py::handle caller_path) {
    PyObject* msg = PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace");
    if (!msg) throw py::error_already_set();
    py::object message = py::reinterpret_steal<py::object>(msg);
    py::object type = py::reinterpret_borrow<py::object>(e.type);
    if (e.error_number == 0) {
        PyErr_SetObject(e.type, message.ptr());
        throw py::error_already_set();
    }
    py::object filename;
    if (e.caller_path && caller_path) {
        filename = py::reinterpret_borrow<py::object>(caller_path);
    } else if (e.file_system) {
        filename = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
        if (!filename) throw py::error_already_set();
    } else {
        filename = decode_escaped(e.path);
    }
    py::object err = type(e.error_number, message, filename);
    PyErr_SetObject(e.type, err.ptr());
    throw py::error_already_set();
}

// The bytes of a path or text argument: str as UTF-8 with surrogateescape,
// bytes as they are.
std::string bytes_of(py::handle value, const char* what) {
    if (PyUnicode_Check(value.ptr())) {
        py::object b = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape"));
        if (!b) throw py::error_already_set();
        return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    }
    if (PyBytes_Check(value.ptr()))
        return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.200s", what, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

std::string normalise(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) {
            out += '/';
            out.append(path, i, j - i);
        }
        i = j + 1;
    }
    return out.empty() ? std::string("/") : out;
}

std::string parent_of(const std::string& norm) {
    size_t k = norm.rfind('/');
    return k == 0 ? std::string("/") : norm.substr(0, k);
}

// One prepared statement. Used only while the GIL is released.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail_sqlite(db);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_text(int i, const std::string& s) {
        if (sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
            fail_sqlite(db_);
    }
    void bind_blob(int i, const std::string& s) {
        if (sqlite3_bind_blob64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail_sqlite(db_);
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail_sqlite(db_);
    }
    // The bytes of column i of the current row.
    std::string column(int i) {
        const void* data = sqlite3_column_type(stmt_, i) == SQLITE_TEXT
                               ? static_cast<const void*>(sqlite3_column_text(stmt_, i))
                               : sqlite3_column_blob(stmt_, i);
        int n = sqlite3_column_bytes(stmt_, i);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(n)) : std::string();
    }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class FileSQLite {
public:
    explicit FileSQLite(py::object db_path) {
        py::object fs = py::module_::import("os").attr("fspath")(db_path);
        if (!PyUnicode_Check(fs.ptr())) {
            PyErr_SetString(PyExc_TypeError, "db_path must be a str or an os.PathLike of str");
            throw py::error_already_set();
        }
        path_ = fs;
        py::bytes encoded = py::module_::import("os").attr("fsencode")(fs);
        std::string file = encoded;
        run([&] { open(file); }, path_);
    }
    ~FileSQLite() {
        if (db_) sqlite3_close_v2(db_);
    }
    FileSQLite(const FileSQLite&) = delete;
    FileSQLite& operator=(const FileSQLite&) = delete;

    py::object db_path() const { return path_; }

    // Makes the folder and every missing parent folder.
    void force_add_folder(py::object path) {
        std::string p = normalise(bytes_of(path, "path"));
        run([&] {
            Transaction t(*this);
            make_folders(p);
            t.commit();
        });
    }

    // Stores `content` (text or bytes) at `path`, replacing a file there.
    void add_file(py::object path, py::object content) {
        std::string p = normalise(bytes_of(path, "path"));
        bool is_text = PyUnicode_Check(content.ptr());
        if (!is_text && !PyBytes_Check(content.ptr())) {
            PyErr_Format(PyExc_TypeError, "content must be str or bytes, not %.200s", Py_TYPE(content.ptr())->tp_name);
            throw py::error_already_set();
        }
        if (p == "/") raise_error({PyExc_IsADirectoryError, EISDIR, "Is a folder", p, false, false}, path);
        std::string data = bytes_of(content, "content");
        run([&] {
            Transaction t(*this);
            if (kind(p) == 1) fail_path(PyExc_IsADirectoryError, EISDIR, "Is a folder", p);
            make_folders(parent_of(p));
            Statement s(db_, "INSERT OR REPLACE INTO entries (path, is_folder, content) VALUES (?, 0, ?)");
            s.bind_text(1, p);
            if (is_text)
                s.bind_text(2, data);
            else
                s.bind_blob(2, data);
            s.step();
            t.commit();
        }, path);
    }

    // The stored content: str for text, bytes for bytes.
    py::object read_file(py::object path) {
        std::string p = normalise(bytes_of(path, "path"));
        bool is_text = false;
        std::string data;
        run([&] {
            Statement s(db_, "SELECT content FROM entries WHERE path = ? AND is_folder = 0");
            s.bind_text(1, p);
            if (!s.step()) fail_path(PyExc_FileNotFoundError, ENOENT, "No such file", p, true);
            is_text = sqlite3_column_type(s.get(), 0) == SQLITE_TEXT;
            data = s.column(0);
        }, path);
        if (is_text) return decode_escaped(data);
        return py::bytes(data);
    }

    void delete_file(py::object path) {
        std::string p = normalise(bytes_of(path, "path"));
        run([&] {
            Transaction t(*this);
            if (kind(p) != 0) fail_path(PyExc_FileNotFoundError, ENOENT, "No such file", p, true);
            Statement s(db_, "DELETE FROM entries WHERE path = ? AND is_folder = 0");
            s.bind_text(1, p);
            s.step();
            t.commit();
        }, path);
    }

    // The paths of the files directly inside a folder, sorted.
    py::list list_files(py::object path) {
        std::string p = normalise(bytes_of(path, "path"));
        std::vector<std::string> found;
        run([&] {
            if (p != "/" && kind(p) != 1) fail_path(PyExc_FileNotFoundError, ENOENT, "No such folder", p, true);
            // Every path below the folder sorts in [prefix, prefix with its final
            // "/" raised to "0"): byte order, so any text of any length works.
            std::string prefix = p == "/" ? std::string("/") : p + "/";
            std::string end = prefix;
            end.back() = '0';
            Statement s(db_, "SELECT path FROM entries WHERE is_folder = 0 AND path >= ? AND path < ? ORDER BY path");
            s.bind_text(1, prefix);
            s.bind_text(2, end);
            while (s.step()) {
                std::string name = s.column(0);
                if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                    name.find('/', prefix.size()) == std::string::npos)
                    found.push_back(std::move(name));
            }
        }, path);
        py::list out;
        for (const auto& name : found) out.append(decode_escaped(name));
        return out;
    }

private:
    class Transaction {
    public:
        explicit Transaction(FileSQLite& f) : f_(f) { f_.exec("BEGIN IMMEDIATE"); }
        ~Transaction() {
            if (!done_) sqlite3_exec(f_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit() {
            f_.exec("COMMIT");
            done_ = true;
        }

    private:
        FileSQLite& f_;
        bool done_ = false;
    };

    // Runs `work` (SQLite calls only, no Python objects) without the GIL and
    // under the store's mutex; raises what it failed with once the GIL is back.
    template <class Work>
    void run(Work&& work, py::handle caller_path = {}) {
        std::optional<StoreError> error;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                work();
            } catch (StoreError& e) {
                error = std::move(e);
            }
        }
        if (error) raise_error(*error, caller_path);
    }

    // Opens the database file (GIL released).
    void open(const std::string& file) {
        if (file != ":memory:" && !file.empty()) {
            std::error_code ec;
            std::filesystem::path parent = std::filesystem::path(file).parent_path();
            if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
                std::filesystem::create_directories(parent, ec);
                if (ec) {
                    std::string message = "cannot create the folder: " + ec.message();
                    throw StoreError{PyExc_OSError, ec.value(), message, parent.string(), false, true};
                }
            }
        }
        int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError{PyExc_OSError, EIO, "cannot open the store: " + msg, file, true, true};
        }
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA synchronous=FULL");
        exec(
            "CREATE TABLE IF NOT EXISTS entries ("
            " path TEXT PRIMARY KEY,"
            " is_folder INTEGER NOT NULL,"
            " content BLOB)");
    }

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            fail_sqlite(db_, msg);
        }
    }

    // -1: nothing at the path, 0: a file, 1: a folder.
    int kind(const std::string& norm) {
        Statement s(db_, "SELECT is_folder FROM entries WHERE path = ?");
        s.bind_text(1, norm);
        if (!s.step()) return -1;
        return sqlite3_column_int(s.get(), 0) ? 1 : 0;
    }

    void make_folders(const std::string& norm) {
        if (norm == "/") return;
        std::vector<std::string> chain;
        for (std::string p = norm; p != "/"; p = parent_of(p)) chain.push_back(p);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            int k = kind(*it);
            if (k == 1) continue;
            if (k == 0) fail_path(PyExc_NotADirectoryError, ENOTDIR, "Not a folder", *it);
            Statement s(db_, "INSERT INTO entries (path, is_folder, content) VALUES (?, 1, NULL)");
            s.bind_text(1, *it);
            s.step();
        }
    }

    py::object path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace

PYBIND11_MODULE(blobtide, m) {
    m.doc() = "A store of files and folders addressed by paths, in one SQLite database file.";
    py::module_ sub = m.def_submodule("FileSQLite", "The SQLite file store.");
    py::class_<FileSQLite>(sub, "FileSQLite")
        .def(py::init<py::object>(), py::arg("db_path"))
        .def_property_readonly("db_path", &FileSQLite::db_path)
        .def("force_add_folder", &FileSQLite::force_add_folder, py::arg("path"))
        .def("add_file", &FileSQLite::add_file, py::arg("path"), py::arg("content"))
        .def("read_file", &FileSQLite::read_file, py::arg("path"))
        .def("delete_file", &FileSQLite::delete_file, py::arg("path"))
        .def("list_files", &FileSQLite::list_files, py::arg("path"));
    py::module_::import("sys").attr("modules")["blobtide.FileSQLite"] = sub;
}
