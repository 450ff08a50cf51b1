#include "platform/odbc/connection_pool.h"

#include <sqlext.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
    std::string text;
    SQLHDBC dbc;
    Clock::time_point since;
};

std::mutex g_lock;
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

}  // namespace

SQLHDBC TakePooledConnection(std::string_view text) {
    std::vector<SQLHDBC> gone;
    SQLHDBC found = SQL_NULL_HDBC;
    for (;;) {
        {
            std::lock_guard lock(g_lock);
            TakeExpired(gone, Clock::now());
            auto& pool = Pool();
            // The most recently used first: the one most likely still alive.
            const auto it = std::find_if(pool.rbegin(), pool.rend(), [&](const Idle& i) { return i.text == text; });
            if (it != pool.rend()) {
                found = it->dbc;
                pool.erase(std::next(it).base());
            }
        }
        if (found == SQL_NULL_HDBC || !KnownDead(found)) break;
        gone.push_back(found);
        found = SQL_NULL_HDBC;
    }
    Disconnect(gone);
    return found;
}

void KeepPooledConnection(std::string_view text, SQLHDBC dbc) {
    std::vector<SQLHDBC> gone;
    {
        std::lock_guard lock(g_lock);
        const auto now = Clock::now();
        TakeExpired(gone, now);
        auto& pool = Pool();
        if (pool.size() >= kMaxPooledConnections) {
            gone.push_back(pool.front().dbc);
            pool.erase(pool.begin());
        }
        pool.push_back({std::string(text), dbc, now});
    }
    Disconnect(gone);
}

void DropPooledConnections(std::string_view text) {
    std::vector<SQLHDBC> gone;
    {
        std::lock_guard lock(g_lock);
        auto& pool = Pool();
        for (auto it = pool.begin(); it != pool.end();) {
            if (it->text == text) {
                gone.push_back(it->dbc);
                it = pool.erase(it);
            } else {
                ++it;
            }
        }
    }
    Disconnect(gone);
}

std::size_t PooledConnectionCount() {
    std::lock_guard lock(g_lock);
    return Pool().size();
}
