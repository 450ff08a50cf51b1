#include "platform/odbc/connection_pool.h"

#include <sqlext.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
    std::string text;
    SQLHDBC dbc;
    Clock::time_point since;
    DatabaseFile file;
};

std::mutex g_lock;
bool g_closed = false;  // shut-down has begun: nothing is kept
// Every database file a connection was kept on: its journal is looked at when the pool closes.
std::set<std::string>& KnownFiles() {
    static auto* files = new std::set<std::string>;
    return *files;
}
// Never destroyed: a thread may still close its connection while the process exits.
std::vector<Idle>& Pool() {
    static auto* pool = new std::vector<Idle>;
    return *pool;
}

void Disconnect(const std::vector<SQLHDBC>& handles) {
    for (SQLHDBC dbc : handles) {
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
}

void RunPragma(SQLHDBC dbc, const char* text) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return;
    SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// Moves the connections idle for too long out of the pool (under g_lock); the caller disconnects
// them after letting go of the lock, since a disconnect may wait on the network.
void TakeExpired(std::vector<SQLHDBC>& out, Clock::time_point now) {
    auto& pool = Pool();
    for (auto it = pool.begin(); it != pool.end();) {
        if (now - it->since >= kPooledConnectionIdle) {
            out.push_back(it->dbc);
            it = pool.erase(it);
        } else {
            ++it;
        }
    }
}

bool KnownDead(SQLHDBC dbc) {
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN r = SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr);
    return SQL_SUCCEEDED(r) && dead == SQL_CD_TRUE;
}

// Moves every idle connection of `text` out of the pool (under g_lock).
void TakeTwins(std::vector<SQLHDBC>& out, std::string_view text) {
    auto& pool = Pool();
    for (auto it = pool.begin(); it != pool.end();) {
        if (it->text == text) {
            out.push_back(it->dbc);
            it = pool.erase(it);
        } else {
            ++it;
        }
    }
}

std::string InfoText(SQLHDBC dbc, SQLUSMALLINT what) {
    char value[4096] = {};
    SQLSMALLINT length = 0;
    // Narrow, like the connection text: the path comes back as the bytes the driver opened.
    if (!SQL_SUCCEEDED(SQLGetInfo(dbc, what, value, static_cast<SQLSMALLINT>(sizeof value), &length))) return {};
    return std::string(value, strnlen(value, sizeof value));
}

// SQLite neither empties nor removes the journal of a database that left its path when its last
// connection closes, and whatever opens a new file at that path would take that journal for its own.
// Emptied into the file it belongs to before the connection goes, it leaves nothing to take. True when
// the checkpoint ran and was not kept from finishing by a lock.
bool EmptyJournal(SQLHDBC dbc) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return false;
    static const char kCheckpoint[] = "PRAGMA wal_checkpoint(TRUNCATE)";
    SQLINTEGER busy = 1;
    SQLLEN indicator = 0;
    // Its row: whether a lock kept it from finishing, then the journal's pages and those moved.
    const bool ran = SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kCheckpoint)),
                                                 SQL_NTS)) &&
                     SQL_SUCCEEDED(SQLFetch(stmt)) &&
                     SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &busy, sizeof busy, &indicator));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return ran && indicator != SQL_NULL_DATA && busy == 0;
}

// At shut-down: a connection still inside a hung call may hold a lock, which the checkpoint then
// waits for only briefly; what it cannot empty stays in the journal, as SQLite leaves it. False when
// the checkpoint did not empty it.
bool CloseForGood(SQLHDBC dbc, const DatabaseFile& file) {
    bool emptied = true;
    if (!file.path.empty()) {
        RunPragma(dbc, "PRAGMA busy_timeout = 100");
        emptied = EmptyJournal(dbc);
    }
    Disconnect({dbc});
    return emptied;
}

// The journal beside the file still holds pages, or cannot be looked at.
bool JournalLeft(const std::string& path) {
    struct stat st {};
    if (::stat((path + "-wal").c_str(), &st) != 0) return errno != ENOENT;
    return st.st_size > 0;
}

}  // namespace

DatabaseFile FileOfConnection(SQLHDBC dbc) {
    DatabaseFile file;
    if (InfoText(dbc, SQL_DBMS_NAME) != "SQLite") return file;
    file.path = InfoText(dbc, SQL_DATABASE_NAME);
    if (file.path.empty() || file.path == ":memory:") {
        file.path.clear();
        return file;
    }
    struct stat st {};
    if (::stat(file.path.c_str(), &st) == 0) {
        file.found = true;
        file.device = st.st_dev;
        file.inode = st.st_ino;
    }
    return file;
}

bool StillAtItsPath(const DatabaseFile& file) {
    if (file.path.empty()) return true;
    struct stat st {};
    return file.found && ::stat(file.path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode;
}

SQLHDBC TakePooledConnection(std::string_view text, DatabaseFile* file) {
    std::vector<SQLHDBC> gone;
    SQLHDBC found = SQL_NULL_HDBC;
    SQLHDBC moved = SQL_NULL_HDBC;
    DatabaseFile foundFile;
    for (;;) {
        {
            std::lock_guard lock(g_lock);
            TakeExpired(gone, Clock::now());
            auto& pool = Pool();
            // The most recently used first: the one most likely still alive.
            const auto it = std::find_if(pool.rbegin(), pool.rend(), [&](const Idle& i) { return i.text == text; });
            if (it != pool.rend()) {
                found = it->dbc;
                foundFile = std::move(it->file);
                pool.erase(std::next(it).base());
            }
            // Its twins opened the same file, which is gone from its path for them too.
            if (found != SQL_NULL_HDBC && !StillAtItsPath(foundFile)) {
                moved = found;
                gone.push_back(found);
                found = SQL_NULL_HDBC;
                TakeTwins(gone, text);
                break;
            }
        }
        if (found == SQL_NULL_HDBC || !KnownDead(found)) break;
        gone.push_back(found);
        found = SQL_NULL_HDBC;
    }
    // Before the caller connects anew, so that the new connection finds no journal of the old file.
    if (moved != SQL_NULL_HDBC) EmptyJournal(moved);
    Disconnect(gone);
    if (file) *file = found != SQL_NULL_HDBC ? std::move(foundFile) : DatabaseFile{};
    return found;
}

void KeepPooledConnection(std::string_view text, SQLHDBC dbc, DatabaseFile file) {
    std::vector<SQLHDBC> gone;
    {
        std::unique_lock lock(g_lock);
        if (g_closed) {
            lock.unlock();
            CloseForGood(dbc, file);
            return;
        }
        const auto now = Clock::now();
        TakeExpired(gone, now);
        auto& pool = Pool();
        if (pool.size() >= kMaxPooledConnections) {
            gone.push_back(pool.front().dbc);
            pool.erase(pool.begin());
        }
        if (!file.path.empty()) KnownFiles().insert(file.path);
        pool.push_back({std::string(text), dbc, now, std::move(file)});
    }
    Disconnect(gone);
}

void DropPooledConnections(std::string_view text) {
    std::vector<SQLHDBC> gone;
    {
        std::lock_guard lock(g_lock);
        TakeTwins(gone, text);
    }
    Disconnect(gone);
}

std::size_t PooledConnectionCount() {
    std::lock_guard lock(g_lock);
    return Pool().size();
}

std::vector<std::string> ClosePooledConnections() {
    std::vector<Idle> gone;
    std::set<std::string> files;
    {
        std::lock_guard lock(g_lock);
        g_closed = true;
        gone.swap(Pool());
        files = KnownFiles();
    }
    std::set<std::string> unemptied;
    for (const Idle& i : gone)
        if (!CloseForGood(i.dbc, i.file)) unemptied.insert(i.file.path);
    files.insert(unemptied.begin(), unemptied.end());
    std::vector<std::string> left;
    // A checkpoint kept from finishing may still have left nothing once the last connection closed.
    for (const std::string& path : files)
        if (JournalLeft(path)) left.push_back(path);
    return left;
}

void ReopenConnectionPool() {
    std::lock_guard lock(g_lock);
    g_closed = false;
}
