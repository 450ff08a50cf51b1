#pragma once
// Database tests run each case on a fresh SQLite file and on the throwaway PostgreSQL cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../apply_schema.h"
#include "platform/odbc/odbc.h"
#include "tests/test_support.h"

enum class Backend { SQLite, PostgreSQL };

inline const char* BackendName(Backend backend) { return backend == Backend::SQLite ? "SQLite" : "PostgreSQL"; }
inline void PrintTo(Backend backend, std::ostream* out) { *out << BackendName(backend); }

// The first line of the file the cluster script wrote.
inline std::string PgConnectionTextFrom(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// VELMORA_PG_ODBC holds the text itself; otherwise the file named by VELMORA_PG_ODBC_FILE.
inline std::string PgConnectionText() {
    if (const char* text = std::getenv("VELMORA_PG_ODBC"); text && *text) return text;
    const char* file = std::getenv("VELMORA_PG_ODBC_FILE");
    return PgConnectionTextFrom(file && *file ? file : VELMORA_PG_ODBC_FILE_DEFAULT);
}

class DbBackendTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::SQLite) {
            char name[] = "/tmp/velmora-odbc-XXXXXX";
            const int fd = mkstemp(name);
            ASSERT_GE(fd, 0);
            close(fd);
            std::filesystem::remove(name);  // the driver creates the database itself
            file_ = name;
            text_ = CreateSqliteDatabase(file_);
            db_.Open(text_);
        } else {
            text_ = PgConnectionText();
            if (text_.empty()) GTEST_SKIP() << "no PostgreSQL connection text (VELMORA_PG_ODBC, VELMORA_PG_ODBC_FILE)";
            db_.Open(text_);
        }
    }

    void TearDown() override {
        db_.Close();
        if (file_.empty()) return;
        // Closed for good, so that SQLite leaves no journal behind; then whatever it left all the same.
        DropPooledConnections(text_);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file_ + suffix);
    }

    // Names of this test's own rows: the PostgreSQL cluster is shared by test processes running at once.
    static std::string Unique(const std::string& base) {
        static std::atomic<int> counter{0};
        return base + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }

    OdbcConnection db_;
    std::string text_;
    std::string file_;
};
