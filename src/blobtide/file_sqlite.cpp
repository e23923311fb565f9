// blobtide: a store of files and folders addressed by paths, kept in one
// SQLite database file. `from blobtide.FileSQLite import FileSQLite`.
//
// Paths are keys: "/data/tools/out.json". A path is normalised to begin with
// "/" and to hold no empty segment or trailing "/". Folders are entries of
// their own; adding a file makes its missing parent folders. Every write is
// one SQLite transaction, so an interrupted write leaves what was stored
// before intact.
#include <pybind11/pybind11.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// type(errno, message, path), as the interpreter's own file errors are made.
[[noreturn]] void raise_path_error(PyObject* type, int error_number, const std::string& message,
                                   const std::string& path) {
    py::object err = py::reinterpret_borrow<py::object>(type)(error_number, message, path);
    PyErr_SetObject(type, err.ptr());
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

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail_db(db);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_text(int i, const std::string& s) {
        if (sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail_db(db_);
    }
    void bind_blob(int i, const char* data, size_t n) {
        if (sqlite3_bind_blob64(stmt_, i, data, n, SQLITE_TRANSIENT) != SQLITE_OK) fail_db(db_);
    }
    void bind_int(int i, int v) {
        if (sqlite3_bind_int(stmt_, i, v) != SQLITE_OK) fail_db(db_);
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail_db(db_);
    }
    sqlite3_stmt* get() { return stmt_; }

    [[noreturn]] static void fail_db(sqlite3* db) {
        raise(PyExc_OSError, std::string("blobtide: ") + sqlite3_errmsg(db));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class FileSQLite {
public:
    explicit FileSQLite(py::object db_path) {
        py::object fs = py::module_::import("os").attr("fspath")(db_path);
        if (!PyUnicode_Check(fs.ptr())) raise(PyExc_TypeError, "db_path must be a str or an os.PathLike of str");
        path_ = fs.cast<std::string>();
        if (path_ != ":memory:" && !path_.empty()) {
            std::error_code ec;
            std::filesystem::path parent = std::filesystem::path(path_).parent_path();
            if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
                std::filesystem::create_directories(parent, ec);
                if (ec) raise_path_error(PyExc_OSError, ec.value(), "cannot create the folder: " + ec.message(), parent.string());
            }
        }
        int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            raise_path_error(PyExc_OSError, EIO, "cannot open the store: " + msg, path_);
        }
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA synchronous=FULL");
        exec(
            "CREATE TABLE IF NOT EXISTS entries ("
            " path TEXT PRIMARY KEY,"
            " is_folder INTEGER NOT NULL,"
            " content BLOB)");
    }
    ~FileSQLite() {
        if (db_) sqlite3_close_v2(db_);
    }
    FileSQLite(const FileSQLite&) = delete;
    FileSQLite& operator=(const FileSQLite&) = delete;

    const std::string& db_path() const { return path_; }

    // Makes the folder and every missing parent folder.
    void force_add_folder(const std::string& path) {
        std::string p = normalise(path);
        Transaction t(*this);
        make_folders(p);
        t.commit();
    }

    // Stores `content` (text or bytes) at `path`, replacing a file there.
    void add_file(const std::string& path, py::object content) {
        std::string p = normalise(path);
        if (p == "/") raise_path_error(PyExc_IsADirectoryError, EISDIR, "Is a folder", p);
        bool is_text = PyUnicode_Check(content.ptr());
        if (!is_text && !PyBytes_Check(content.ptr()))
            raise(PyExc_TypeError, std::string("content must be str or bytes, not ") + Py_TYPE(content.ptr())->tp_name);
        const char* data = nullptr;
        Py_ssize_t n = 0;
        if (is_text) {
            data = PyUnicode_AsUTF8AndSize(content.ptr(), &n);
            if (!data) throw py::error_already_set();
        } else {
            data = PyBytes_AS_STRING(content.ptr());
            n = PyBytes_GET_SIZE(content.ptr());
        }
        Transaction t(*this);
        if (kind(p) == 1) raise_path_error(PyExc_IsADirectoryError, EISDIR, "Is a folder", p);
        make_folders(parent_of(p));
        Statement s(db_, "INSERT OR REPLACE INTO entries (path, is_folder, content) VALUES (?, 0, ?)");
        s.bind_text(1, p);
        if (is_text) {
            if (sqlite3_bind_text64(s.get(), 2, data, static_cast<sqlite3_uint64>(n), SQLITE_TRANSIENT, SQLITE_UTF8) !=
                SQLITE_OK)
                Statement::fail_db(db_);
        } else {
            s.bind_blob(2, data, static_cast<size_t>(n));
        }
        s.step();
        t.commit();
    }

    // The stored content: str for text, bytes for bytes.
    py::object read_file(const std::string& path) {
        std::string p = normalise(path);
        Statement s(db_, "SELECT content FROM entries WHERE path = ? AND is_folder = 0");
        s.bind_text(1, p);
        if (!s.step()) raise_path_error(PyExc_FileNotFoundError, ENOENT, "No such file", path);
        sqlite3_stmt* st = s.get();
        int type = sqlite3_column_type(st, 0);
        const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, 0))
                                                : sqlite3_column_blob(st, 0);
        int n = sqlite3_column_bytes(st, 0);
        if (type == SQLITE_TEXT) {
            PyObject* r = PyUnicode_DecodeUTF8(static_cast<const char*>(data), n, "surrogateescape");
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        return py::bytes(static_cast<const char*>(data ? data : ""), static_cast<size_t>(n));
    }

    void delete_file(const std::string& path) {
        std::string p = normalise(path);
        Transaction t(*this);
        if (kind(p) != 0) raise_path_error(PyExc_FileNotFoundError, ENOENT, "No such file", path);
        Statement s(db_, "DELETE FROM entries WHERE path = ? AND is_folder = 0");
        s.bind_text(1, p);
        s.step();
        t.commit();
    }

    // The paths of the files directly inside a folder, sorted.
    py::list list_files(const std::string& path) {
        std::string p = normalise(path);
        if (p != "/" && kind(p) != 1) raise_path_error(PyExc_FileNotFoundError, ENOENT, "No such folder", path);
        std::string prefix = p == "/" ? std::string("/") : p + "/";
        Statement s(db_,
                    "SELECT path FROM entries WHERE is_folder = 0 AND substr(path, 1, ?) = ? "
                    "AND instr(substr(path, ? + 1), '/') = 0 ORDER BY path");
        s.bind_int(1, static_cast<int>(prefix.size()));
        s.bind_text(2, prefix);
        s.bind_int(3, static_cast<int>(prefix.size()));
        py::list out;
        while (s.step()) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
            int n = sqlite3_column_bytes(s.get(), 0);
            PyObject* r = PyUnicode_DecodeUTF8(text, n, "surrogateescape");
            if (!r) throw py::error_already_set();
            out.append(py::reinterpret_steal<py::object>(r));
        }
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

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            raise(PyExc_OSError, "blobtide: " + msg);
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
            if (k == 0) raise_path_error(PyExc_NotADirectoryError, ENOTDIR, "Not a folder", *it);
            Statement s(db_, "INSERT INTO entries (path, is_folder, content) VALUES (?, 1, NULL)");
            s.bind_text(1, *it);
            s.step();
        }
    }

    std::string path_;
    sqlite3* db_ = nullptr;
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
