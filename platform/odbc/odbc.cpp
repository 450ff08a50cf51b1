/*
 * Wraps the ODBC API: one process-wide environment, connections reused through the idle pool, and
 * one statement handle per query. Text goes to and from the driver as UTF-16, converted here from
 * and to UTF-8, except the connection text and data-source names, which go narrow. Each query
 * method builds a Statement bounded by the remaining time limit and reads all it needs before the
 * handle is freed. An exception through Guarded marks the connection failed, so Close disconnects
 * it rather than pooling it. BeginTransaction turns autocommit off until Commit or Rollback
 * restores it, and Close rolls back a transaction left open.
 */
#include "platform/odbc/odbc.h"

#include "platform/odbc/connection_pool.h"
#include "platform/text_codec.h"

#include <malloc.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>

// WidePtr, Text and ToUtf8 read char16_t buffers as SQLWCHAR, which holds only while both are two
// bytes wide.
static_assert(sizeof(SQLWCHAR) == 2, "the driver manager must speak UTF-16");

namespace {

// UTF-8 to UTF-16; a malformed byte becomes U+FFFD rather than failing the whole statement.
std::u16string ToUtf16(std::string_view utf8) {
    std::u16string out;
    // One UTF-16 unit per input byte is an upper bound: no sequence of n bytes yields more than n
    // units.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        // A zero length marks a malformed sequence; skipping only its first byte lets decoding
        // pick up again at the next one.
        const std::size_t len = DecodeUtf8(utf8, i, cp);
        if (len == 0) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Above the basic plane a code point becomes a surrogate pair: U+1F600 less 0x10000 is
        // 0xF600, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string ToUtf8(const SQLWCHAR* text, std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t cp = text[i];
        // A high surrogate joins the next unit only when that one is a low surrogate; 0xD83D then
        // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

SQLWCHAR* WidePtr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// Throws instead of letting the cast wrap: a 40000-byte connection text exceeds the 32767 of
// SQLSMALLINT and fails here rather than reaching the driver cut short.
template <typename T>
T CheckedLength(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<T>::max())) throw OdbcError("text too long for ODBC");
    return static_cast<T>(n);
}

// What one failure reports: every record's message joined by newlines, plus the first record's
// five-character SQLSTATE and native error code.
struct Diagnostic {
    std::string text;
    std::string state;
    int native = 0;
};

// The text of every diagnostic record of a handle, one per line, and the first record's state.
Diagnostic Diagnostics(SQLSMALLINT type, SQLHANDLE handle, const char* call) {
    Diagnostic d;
    // Records are numbered from 1; the loop ends at the first call that does not succeed, which
    // past the last record is SQL_NO_DATA.
    for (SQLSMALLINT rec = 1;; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::u16string message(512, u'\0');
        SQLSMALLINT length = 0;
        SQLRETURN r = SQLGetDiagRecW(type, handle, rec, state, &native, WidePtr(message),
                                     static_cast<SQLSMALLINT>(message.size()), &length);
        // A message longer than the buffer comes back cut, with length giving its full size in
        // characters; the buffer grows to that plus the terminator and the record is read again.
        if (r == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            r = SQLGetDiagRecW(type, handle, rec, state, &native, WidePtr(message),
                               static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(r)) break;
        if (rec == 1) {
            d.state = ToUtf8(state, 5);
            d.native = static_cast<int>(native);
        }
        // Clamped so that a length still beyond the buffer never reads past it; the last slot
        // holds the terminator.
        const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(length), message.size() - 1);
        std::string line = ToUtf8(WidePtr(message), used);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!d.text.empty()) d.text += '\n';
        d.text += line;
    }
    // With no record at all, the call's name keeps the error from being empty.
    if (d.text.empty()) d.text = std::string(call) + " failed without a diagnostic record";
    return d;
}

// connecting is carried into the error, where it makes Unreachable true whatever the state.
[[noreturn]] void Throw(SQLSMALLINT type, SQLHANDLE handle, const char* call, bool connecting = false) {
    Diagnostic d = Diagnostics(type, handle, call);
    throw OdbcError(d.text, d.state, connecting, d.native);
}

void CheckResult(SQLRETURN r, SQLSMALLINT type, SQLHANDLE handle, const char* call) {
    if (!SQL_SUCCEEDED(r)) Throw(type, handle, call);
}

// Shared by every connection, so it is read and written whole under its lock.
std::mutex g_timeoutsLock;
OdbcTimeouts g_timeouts;

SQLPOINTER AttrValue(SQLULEN value) { return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(value)); }

// Built once, by the function-local static in OdbcEnvironment::Handle, so the mallopt settings
// take effect for the whole process at the first use of ODBC.
struct Environment {
    SQLHENV handle = SQL_NULL_HENV;
    Environment() {
        // The drivers allocate and free large buffers for every statement. With the allocator's
        // default thresholds each free hands the memory back to the system and the next statement
        // faults it in again, which cost a day's profile on SQLite some twenty times its statements.
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
            throw OdbcError("cannot allocate the ODBC environment");
        }
        const SQLRETURN r = SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, AttrValue(SQL_OV_ODBC3), 0);
        if (!SQL_SUCCEEDED(r)) {
            Diagnostic d = Diagnostics(SQL_HANDLE_ENV, handle, "SQLSetEnvAttr");
            // A throwing constructor leaves no object behind, so the handle is freed here or not
            // at all.
            SQLFreeHandle(SQL_HANDLE_ENV, handle);
            throw OdbcError(d.text, d.state);
        }
    }
    // Never freed: a thread may still close its connection while the process exits.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
};

// One statement handle and the buffers of its bound parameters, which must outlive the execution.
class Statement {
public:
    Statement(SQLHDBC dbc, std::chrono::seconds bound) : bound_(bound) {
        if (dbc == SQL_NULL_HDBC) throw OdbcError("the ODBC connection is not open");
        CheckResult(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_), SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    }
    // The handle is freed in the body, before buffers_ is destroyed, so the driver never holds
    // addresses into freed parameter buffers.
    ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Returns false when the statement touched no row (SQL_NO_DATA), which is not an error.
    bool Run(std::string_view sql, const OdbcParams& params) {
        // A value of 0 means no limit to ODBC.
        const auto seconds = static_cast<SQLULEN>(bound_.count());
        // A driver that cannot bound its statements says so with a warning, which is no failure.
        SQLSetStmtAttrW(stmt_, SQL_ATTR_QUERY_TIMEOUT, AttrValue(seconds), SQL_IS_UINTEGER);
        Bind(params);
        std::u16string text = ToUtf16(sql);
        const SQLRETURN r = SQLExecDirectW(stmt_, WidePtr(text), CheckedLength<SQLINTEGER>(text.size()));
        // SQL_NO_DATA here is a searched update or delete that matched no row.
        if (r == SQL_NO_DATA) return false;
        Check(r, "SQLExecDirect");
        return true;
    }

    std::int64_t RowCount() {
        SQLLEN count = 0;
        Check(SQLRowCount(stmt_, &count), "SQLRowCount");
        // A driver that cannot tell the count returns -1, reported as 0.
        return count < 0 ? 0 : static_cast<std::int64_t>(count);
    }

    SQLSMALLINT ColumnCount() {
        SQLSMALLINT count = 0;
        Check(SQLNumResultCols(stmt_, &count), "SQLNumResultCols");
        return count;
    }

    bool Fetch() {
        const SQLRETURN r = SQLFetch(stmt_);
        if (r == SQL_NO_DATA) return false;
        Check(r, "SQLFetch");
        return true;
    }

    // Reads the value in pieces of at most 255 units: 600 units report 1200 bytes, above the 510
    // of room, so 255 are taken; then 690 bytes, 255 more; then 180 bytes, the last 90.
    std::optional<std::string> Text(SQLUSMALLINT column) {
        std::u16string value;
        SQLWCHAR chunk[256];
        const std::size_t room = sizeof(chunk) / sizeof(chunk[0]) - 1;
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN r = SQLGetData(stmt_, column, SQL_C_WCHAR, chunk, sizeof(chunk), &indicator);
            if (r == SQL_NO_DATA) break;
            Check(r, "SQLGetData");
            if (indicator == SQL_NULL_DATA) return std::nullopt;
            // indicator counts the bytes still to come, not those written; SQL_NO_TOTAL says the
            // driver does not know, and the chunk is then taken as full.
            const bool truncated =
                indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room * sizeof(SQLWCHAR);
            const std::size_t got = truncated ? room : static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR);
            value.append(reinterpret_cast<const char16_t*>(chunk), got);
            if (!truncated) break;
        }
        return ToUtf8(reinterpret_cast<const SQLWCHAR*>(value.data()), value.size());
    }

    // The driver converts the column to a 64-bit integer; a value it cannot convert fails
    // SQLGetData and throws.
    std::optional<std::int64_t> Int(SQLUSMALLINT column) {
        SQLBIGINT number = 0;
        SQLLEN indicator = 0;
        Check(SQLGetData(stmt_, column, SQL_C_SBIGINT, &number, sizeof(number), &indicator), "SQLGetData");
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }

private:
    struct Buffer {
        std::u16string text;
        double real = 0;
        SQLBIGINT integer = 0;
        SQLLEN indicator = 0;
    };

    void Check(SQLRETURN r, const char* call) { CheckResult(r, SQL_HANDLE_STMT, stmt_, call); }

    void Bind(const OdbcParams& params) {
        buffers_.assign(params.size(), Buffer{});  // sized once: the driver keeps the addresses
        for (std::size_t i = 0; i < params.size(); ++i) {
            Buffer& b = buffers_[i];
            const auto number = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN r = SQL_SUCCESS;
            if (const auto* text = std::get_if<std::string>(&params[i].value())) {
                b.text = ToUtf16(*text);
                // An empty string still declares a column size of one; its length of 0 comes
                // through indicator.
                const SQLULEN chars = b.text.empty() ? 1 : b.text.size();
                // In bytes: five UTF-16 units give 10. The same variable serves as buffer length
                // and as the length the driver reads at execution.
                b.indicator = CheckedLength<SQLLEN>(b.text.size() * sizeof(char16_t));
                r = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, chars, 0,
                                     WidePtr(b.text), b.indicator, &b.indicator);
            } else if (const auto* real = std::get_if<double>(&params[i].value())) {
                b.real = *real;
                // 15 is declared as the precision, the decimal digits a double keeps exactly.
                r = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.real, 0,
                                     &b.indicator);
            } else if (const auto* integer = std::get_if<std::int64_t>(&params[i].value())) {
                b.integer = static_cast<SQLBIGINT>(*integer);
                // 19 is the digit count of the largest 64-bit integer, 9223372036854775807.
                r = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &b.integer, 0,
                                     &b.indicator);
            } else {
                // Any other value goes as SQL NULL: a one-character wide text with no buffer and a
                // null indicator.
                b.indicator = SQL_NULL_DATA;
                r = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0,
                                     &b.indicator);
            }
            Check(r, "SQLBindParameter");
        }
    }

    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::chrono::seconds bound_;
    std::vector<Buffer> buffers_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool OdbcError::Unreachable() const {
    if (connecting_) return true;
    const std::string& s = sqlState_;
    // Connection exceptions, time-outs, and a server that is shutting down or starting up.
    return s.rfind("08", 0) == 0 || s == "HYT00" || s == "HYT01" || s == "57P01" || s == "57P02" || s == "57P03";
}

OdbcTimeouts GetOdbcTimeouts() {
    std::lock_guard lock(g_timeoutsLock);
    return g_timeouts;
}

void SetOdbcTimeouts(OdbcTimeouts timeouts) {
    std::lock_guard lock(g_timeoutsLock);
    g_timeouts = timeouts;
}

// Creates the environment now, so that a failure to allocate it is thrown here rather than at the
// first open.
void OdbcEnvironment::Init() { Handle(); }

SQLHENV OdbcEnvironment::Handle() {
    // Initialised once even with many threads; if the constructor throws, the next call tries
    // again.
    static Environment environment;
    return environment.handle;
}

OdbcConnection::~OdbcConnection() { Close(); }

// The configured limits, cut to what is left before deadline_: login 30 s and statement 60 s with
// 2.3 s left give 3 s for both; past the deadline, 1 s.
OdbcTimeouts OdbcConnection::Bounds() const {
    OdbcTimeouts bounds = GetOdbcTimeouts();
    if (!deadline_) return bounds;
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline_ - std::chrono::steady_clock::now());
    const auto cut = std::max(left, std::chrono::seconds(1));
    bounds.login = std::min(bounds.login, cut);
    bounds.statement = std::min(bounds.statement, cut);
    return bounds;
}

// Any exception from call marks the connection failed before it goes on, so Close disconnects it
// and its idle twins instead of pooling it.
template <typename F>
auto OdbcConnection::Guarded(F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void OdbcConnection::Open(std::string_view connectionText) {
    Close();
    // text_ is the pool's key, both for the take below and for the Close that later hands the
    // connection back.
    text_ = connectionText;
    failed_ = false;
    dbc_ = TakePooledConnection(text_, &file_);
    if (dbc_ != SQL_NULL_HDBC) return;
    const auto length = CheckedLength<SQLSMALLINT>(text_.size());
    SQLHENV env = OdbcEnvironment::Handle();
    SQLHDBC dbc = SQL_NULL_HDBC;
    CheckResult(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "SQLAllocHandle");
    const auto login = static_cast<SQLULEN>(Bounds().login.count());
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, AttrValue(login), SQL_IS_UINTEGER);
    // The narrow call on purpose: the driver manager looks names and paths up in its UTF-8 ini files
    // byte for byte, while its own UTF-16 narrowing mangles anything beyond ASCII.
    SQLSMALLINT outLength = 0;
    const SQLRETURN r = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text_.data()), length, nullptr, 0,
                                         &outLength, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
        Diagnostic d = Diagnostics(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        // connecting set: any failure to connect is taken as the database being out of reach.
        throw OdbcError(d.text, d.state, true);
    }
    dbc_ = dbc;
    // Recorded just after the connect, so that the pool can later tell whether the file at the
    // path is still this one.
    file_ = FileOfConnection(dbc_);
}

void OdbcConnection::Close() noexcept {
    if (dbc_ == SQL_NULL_HDBC) return;
    // Only a connection on which nothing failed is kept: one closed in the middle of a block may
    // have lost its link or still be busy in the server, and one whose statement was refused may
    // be refused for good (an SQLite file opened while it was read-only stays read-only on it).
    bool keep = !failed_;
    if (inTransaction_) {
        // Autocommit is still off after this rollback, which is why such a connection is never
        // kept.
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        inTransaction_ = false;
        keep = false;
    }
    // Whether its file is still at its path is asked when it is taken again, not here.
    if (keep) {
        KeepPooledConnection(text_, dbc_, std::move(file_));
    } else {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        // Its idle twins were opened under the same conditions (a server since gone or restarted,
        // a file then read-only) and are no better.
        if (failed_) DropPooledConnections(text_);
    }
    dbc_ = SQL_NULL_HDBC;
    file_ = {};
}

void OdbcConnection::BeginTransaction() {
    if (dbc_ == SQL_NULL_HDBC) throw OdbcError("the ODBC connection is not open");
    if (inTransaction_) throw OdbcError("a transaction is already open");
    Guarded([&] {
        // ODBC opens a transaction implicitly once autocommit is off; it stays open until
        // SQLEndTran.
        CheckResult(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, AttrValue(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER),
                    SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    });
    inTransaction_ = true;
}

void OdbcConnection::Commit() {
    Guarded([&] { EndTransaction(SQL_COMMIT); });
}

void OdbcConnection::Rollback() {
    Guarded([&] { EndTransaction(SQL_ROLLBACK); });
}

void OdbcConnection::EndTransaction(SQLSMALLINT completion) {
    if (!inTransaction_) throw OdbcError("no transaction is open");
    const SQLRETURN r = SQLEndTran(SQL_HANDLE_DBC, dbc_, completion);
    // A failed commit leaves the transaction open so that the caller can still roll it back.
    if (!SQL_SUCCEEDED(r) && completion == SQL_COMMIT) CheckResult(r, SQL_HANDLE_DBC, dbc_, "SQLEndTran");
    Diagnostic failure;
    // Read before the autocommit call below, which clears the handle's diagnostic records.
    if (!SQL_SUCCEEDED(r)) failure = Diagnostics(SQL_HANDLE_DBC, dbc_, "SQLEndTran");
    inTransaction_ = false;
    const SQLRETURN restored =
        SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, AttrValue(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
    // Left without autocommit, it must not serve the next block from the pool.
    if (!SQL_SUCCEEDED(restored)) failed_ = true;
    // A failed restore is thrown before a failed rollback; either way Guarded marks the connection
    // failed.
    CheckResult(restored, SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    // A failed rollback is thrown only after the transaction flag is cleared and autocommit is
    // back.
    if (!failure.text.empty()) throw OdbcError(failure.text, failure.state, false, failure.native);
}

std::int64_t OdbcConnection::Execute(std::string_view sql, const OdbcParams& params) {
    return Guarded([&]() -> std::int64_t {
        Statement statement(dbc_, Bounds().statement);
        if (!statement.Run(sql, params)) return 0;
        return statement.RowCount();
    });
}

bool OdbcConnection::HasRows(std::string_view sql, const OdbcParams& params) {
    return Guarded([&] {
        Statement statement(dbc_, Bounds().statement);
        // Only the first row is fetched; the rest is left when the statement's handle is freed.
        return statement.Run(sql, params) && statement.Fetch();
    });
}

std::vector<OdbcRow> OdbcConnection::QueryRows(std::string_view sql, const OdbcParams& params) {
    return Guarded([&] {
        Statement statement(dbc_, Bounds().statement);
        std::vector<OdbcRow> rows;
        if (!statement.Run(sql, params)) return rows;
        const SQLSMALLINT columns = statement.ColumnCount();
        while (statement.Fetch()) {
            OdbcRow row;
            row.reserve(static_cast<std::size_t>(columns));
            // Every column is read as text, left to right, one call each after the fetch; NULL
            // becomes an empty optional.
            for (SQLSMALLINT c = 1; c <= columns; ++c) row.push_back(statement.Text(static_cast<SQLUSMALLINT>(c)));
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

std::optional<std::string> OdbcConnection::QueryScalarText(std::string_view sql, const OdbcParams& params) {
    return Guarded([&]() -> std::optional<std::string> {
        Statement statement(dbc_, Bounds().statement);
        // No row and a NULL first column both give no value.
        if (!statement.Run(sql, params) || !statement.Fetch()) return std::nullopt;
        return statement.Text(1);
    });
}

std::optional<std::int64_t> OdbcConnection::QueryScalarInt(std::string_view sql, const OdbcParams& params) {
    return Guarded([&]() -> std::optional<std::int64_t> {
        Statement statement(dbc_, Bounds().statement);
        if (!statement.Run(sql, params) || !statement.Fetch()) return std::nullopt;
        return statement.Int(1);
    });
}

// Copies a connection text with the values of PWD and PASSWORD left out, keeping their keywords
// and '='. Example: DSN=x;PWD={a;b}}c};UID=u gives DSN=x;PWD=;UID=u, the braced value ending only
// at the lone '}'.
std::string ConnectionTextForDisplay(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::size_t start = i;
        while (i < n && text[i] != '=' && text[i] != ';') ++i;
        if (i == n || text[i] == ';') {
            // Not an attribute: kept as it stands.
            if (i < n) ++i;
            out.append(text.substr(start, i - start));
            continue;
        }
        const std::string_view keyword = Trim(text.substr(start, i - start));
        // The keyword is trimmed and compared without case, so ' pwd ' matches too.
        const bool secret = EqualsNoCase(keyword, "PWD") || EqualsNoCase(keyword, "PASSWORD");
        ++i;
        out.append(text.substr(start, i - start));
        // The value ends at the first ';' outside braces; "}}" inside braces is a literal '}'.
        std::size_t j = i;
        while (j < n && IsBlank(text[j])) ++j;
        if (j < n && text[j] == '{') {
            ++j;
            while (j < n) {
                if (text[j] == '}') {
                    if (j + 1 < n && text[j + 1] == '}') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
        }
        while (j < n && text[j] != ';') ++j;
        if (!secret) out.append(text.substr(i, j - i));
        if (j < n) {
            out.push_back(';');
            ++j;
        }
        i = j;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ListDataSources() {
    // Narrow, like the connection text: the names come from UTF-8 ini files as they stand.
    SQLHENV env = OdbcEnvironment::Handle();
    std::vector<std::pair<std::string, std::string>> sources;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLCHAR name[256] = {};
        SQLCHAR description[1024] = {};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT descriptionLength = 0;
        const SQLRETURN r =
            SQLDataSources(env, direction, name, static_cast<SQLSMALLINT>(sizeof(name)), &nameLength, description,
                           static_cast<SQLSMALLINT>(sizeof(description)), &descriptionLength);
        if (r == SQL_NO_DATA) break;
        CheckResult(r, SQL_HANDLE_ENV, env, "SQLDataSources");
        sources.emplace_back(reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(description));
        direction = SQL_FETCH_NEXT;
    }
    return sources;
}
