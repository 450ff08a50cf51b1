#pragma once
// A thin RAII layer over the ODBC C API: one environment for the process, connections opened
// without a prompt, fixed statements with bound parameters, and errors with the driver's own text.
// Text goes in and out as UTF-8. Statements, values and error texts cross as UTF-16 (the W calls
// and SQL_C_WCHAR), which a Unicode driver takes as its own text without guessing at the process
// locale; connection texts and data-source names stay UTF-8 bytes, as the driver manager's files are.
#include <sql.h>

#include "platform/odbc/connection_pool.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Every failed ODBC call: what() is the text of all its diagnostic records, one per line.
class OdbcError : public std::runtime_error {
public:
    explicit OdbcError(const std::string& text, std::string sqlState = {}, bool connecting = false,
                       int nativeError = 0)
        : std::runtime_error(text), sqlState_(std::move(sqlState)), connecting_(connecting),
          nativeError_(nativeError) {}
    // The five-character state of the first diagnostic record; empty when there was none.
    const std::string& SqlState() const { return sqlState_; }
    // The driver's own error number of that record (SQLite: its result code).
    int NativeError() const { return nativeError_; }
    // The connection itself could not be made.
    bool Connecting() const { return connecting_; }
    // The database could not be reached or stopped answering (connection, link and time-out errors),
    // as against a statement it refused.
    bool Unreachable() const;

private:
    std::string sqlState_;
    bool connecting_ = false;
    int nativeError_ = 0;
};

// The process-wide ODBC 3 environment. Init() at start-up, before any thread is started;
// Handle() creates it on first use all the same.
class OdbcEnvironment {
public:
    static void Init();
    static SQLHENV Handle();
};

// Bounds of every connection: the login and each statement. A database that hangs then ends a
// block with an error instead of holding it for ever.
struct OdbcTimeouts {
    std::chrono::seconds login{10};
    std::chrono::seconds statement{30};
};
OdbcTimeouts GetOdbcTimeouts();
void SetOdbcTimeouts(OdbcTimeouts timeouts);

struct OdbcNull {};

// One bound value: UTF-8 text, a double, an integer or NULL.
class OdbcParam {
public:
    using Value = std::variant<OdbcNull, std::string, double, std::int64_t>;

    OdbcParam(OdbcNull) {}
    OdbcParam(std::string text) : value_(std::move(text)) {}
    OdbcParam(std::string_view text) : value_(std::string(text)) {}
    OdbcParam(const char* text) : value_(std::string(text)) {}
    OdbcParam(double number) : value_(number) {}
    OdbcParam(float number) : value_(static_cast<double>(number)) {}
    OdbcParam(int number) : value_(static_cast<std::int64_t>(number)) {}
    OdbcParam(long number) : value_(static_cast<std::int64_t>(number)) {}
    OdbcParam(long long number) : value_(static_cast<std::int64_t>(number)) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

using OdbcParams = std::vector<OdbcParam>;
// A result row as text; a NULL column is nullopt.
using OdbcRow = std::vector<std::optional<std::string>>;

class OdbcConnection {
public:
    OdbcConnection() = default;
    ~OdbcConnection();
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    // Connects with the driver manager's prompt forbidden, or takes an idle connection of the same
    // text from the pool (connection_pool.h); throws OdbcError.
    void Open(std::string_view connectionText);
    // A bound of this connection's own, for a caller that cannot wait out the usual ones: its login
    // and each statement are given no longer than is left until `deadline` (whole seconds, at least
    // one, as the drivers count them). Set before Open. A driver that cannot bound a wait (SQLite
    // waiting on a lock) still waits: the caller bounds its own wait as well.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    // Rolls back an unfinished transaction, then disconnects; a connection on which no call failed
    // goes back to the pool instead. Never throws.
    void Close() noexcept;
    bool IsOpen() const { return dbc_ != SQL_NULL_HDBC; }
    // False once an SQLite connection's file has been removed or replaced at its path: what it
    // writes then reaches no one. A connection kept open between blocks asks before each.
    bool OnItsFile() const { return StillAtItsPath(file_); }

    // Autocommit is on until BeginTransaction(); Commit() and Rollback() turn it back on.
    void BeginTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const { return inTransaction_; }

    // Rows changed by a statement; a statement that touches no row gives 0, not an error.
    std::int64_t Execute(std::string_view sql, const OdbcParams& params = {});
    // True when the query yields at least one row.
    bool HasRows(std::string_view sql, const OdbcParams& params = {});
    // Every row of the query, each column as text.
    std::vector<OdbcRow> QueryRows(std::string_view sql, const OdbcParams& params = {});
    // First column of the first row; nullopt when there is no row or the value is NULL.
    std::optional<std::string> QueryScalarText(std::string_view sql, const OdbcParams& params = {});
    std::optional<std::int64_t> QueryScalarInt(std::string_view sql, const OdbcParams& params = {});

private:
    void EndTransaction(SQLSMALLINT completion);
    // Runs a call on the connection, noting any failure so that Close() does not pool it.
    template <typename F>
    auto Guarded(F&& call) -> decltype(call());
    // The bounds left for the next call: the usual ones, cut to the deadline when there is one.
    OdbcTimeouts Bounds() const;

    SQLHDBC dbc_ = SQL_NULL_HDBC;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string text_;
    DatabaseFile file_;
    bool inTransaction_ = false;
    bool failed_ = false;
};

// The connection text with the values of PWD and PASSWORD left out, for showing and logging.
std::string ConnectionTextForDisplay(std::string_view text);

// The data sources the driver manager knows (user and system): name and description.
std::vector<std::pair<std::string, std::string>> ListDataSources();
