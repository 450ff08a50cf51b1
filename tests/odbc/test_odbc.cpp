// The ODBC layer against a fresh SQLite file and against the throwaway PostgreSQL cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db_test_support.h"
#include "platform/odbc/connection_pool.h"
#include "platform/odbc/odbc.h"

namespace {

// Two upper-case hex digits per byte, high half first: byte 0x3F gives "3F", and empty input gives
// an empty string.
std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs once per backend, the test parameter. Names come from Unique, so rows of other test
// processes sharing the PostgreSQL cluster are never matched.
class OdbcBackendTest : public DbBackendTest {
protected:
    // Inserts one station and reads its ID back with a plain select by name; -1 if the select
    // finds no row.
    std::int64_t AddStation(const std::string& name) {
        EXPECT_EQ(db_.Execute("INSERT INTO ElecStation (Name) VALUES (?)", {name}), 1);
        return db_.QueryScalarInt("SELECT ID FROM ElecStation WHERE Name = ?", {name}).value_or(-1);
    }

    // The mixed 'id'/'ID' and 'name'/'Name' work because neither backend tells apart the case of
    // unquoted identifiers.
    std::int64_t AddType(const std::string& name) {
        EXPECT_EQ(db_.Execute("INSERT INTO CounterType (Name) VALUES (?)", {name}), 1);
        return db_.QueryScalarInt("SELECT id FROM CounterType WHERE name = ?", {name}).value_or(-1);
    }

    // SQL giving the stored bytes of ElecStation.Name in upper-case hex.
    std::string NameBytesSql() const {
        // SQLite's hex() of the text gives its bytes in upper case. PostgreSQL converts the text
        // to UTF-8 bytes and hex-encodes them in lower case, and upper() makes them match Hex().
        return GetParam() == Backend::SQLite
                   ? "SELECT hex(Name) FROM ElecStation WHERE ID = ?"
                   : "SELECT upper(encode(convert_to(Name, 'UTF8'), 'hex')) FROM ElecStation WHERE ID = ?";
    }
};

TEST_P(OdbcBackendTest, CyrillicTextRoundTrips) {
    const std::string name = Unique("ПС-110 «Северная» №5 ёЁ");
    const std::int64_t id = AddStation(name);
    ASSERT_GT(id, 0);
    EXPECT_EQ(db_.QueryScalarText("SELECT Name FROM ElecStation WHERE ID = ?", {id}), name);
    EXPECT_TRUE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {name}));
    // Stored as UTF-8 characters, not as bytes reinterpreted in some locale.
    EXPECT_EQ(db_.QueryScalarText(NameBytesSql(), {id}), Hex(name));
    const std::string note = "Данные о профиле мощности отсутствуют, возможно счетчик в это время был отключен";
    const std::int64_t typeId = AddType(note);
    EXPECT_EQ(db_.QueryScalarText("SELECT Name FROM CounterType WHERE ID = ?", {typeId}), note);
    // length() counts characters. The note has 80, while its UTF-8 bytes, two for each Cyrillic
    // letter, come to well over that.
    EXPECT_EQ(db_.QueryScalarInt("SELECT length(Name) FROM CounterType WHERE ID = ?", {typeId}), 80);
}

TEST_P(OdbcBackendTest, LongTextComesBackWhole) {
    std::string name;
    for (int i = 0; i < 20; ++i) name += "Подстанция ";
    name = Unique(name);  // over 220 characters: read back in several chunks
    const std::int64_t id = AddStation(name);
    // Must come back equal, with no cut where one read chunk ended.
    EXPECT_EQ(db_.QueryScalarText("SELECT Name FROM ElecStation WHERE ID = ?", {id}), name);
}

// -1234.5625 is exact in binary (.5625 is 9/16), so stod of its text can be compared with ==.
// 2147483647 is the largest 32-bit int.
TEST_P(OdbcBackendTest, DoubleAndIntegerParameters) {
    const std::int64_t station = AddStation(Unique("ПС"));
    const std::int64_t type = AddType(Unique("СЭТ-4ТМ.03"));
    const std::string key = Unique("0812345678");
    const float classR = 0.1f;
    // Each value is bound by its C++ type: a std::string, a float, a double and integers.
    ASSERT_EQ(db_.Execute("INSERT INTO Counter (NetAddress, AccuracyClassR, AccuracyClassA, OriginalID, TypeID, "
                          "ElecStationID) VALUES (?, ?, ?, ?, ?, ?)",
                          {key, classR, -1234.5625, 2147483647, type, station}),
              1);
    const auto rows = db_.QueryRows(
        "SELECT AccuracyClassA, OriginalID, TypeID, ElecStationID FROM Counter WHERE NetAddress = ?", {key});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 4u);
    EXPECT_EQ(std::stod(rows[0][0].value()), -1234.5625);
    // Read back as text, exactly the integer's decimal digits.
    EXPECT_EQ(rows[0][1], "2147483647");
    EXPECT_EQ(std::stoll(rows[0][2].value()), type);
    EXPECT_EQ(std::stoll(rows[0][3].value()), station);
    // A float goes in as the double it widens to, and compares equal to that exact value.
    EXPECT_TRUE(db_.HasRows("SELECT ID FROM Counter WHERE NetAddress = ? AND AccuracyClassR = ?",
                            {key, static_cast<double>(classR)}));
    // 0.1f widens to 0.100000001490116..., not to the double 0.1, so a plain 0.1 finds nothing.
    EXPECT_FALSE(db_.HasRows("SELECT ID FROM Counter WHERE NetAddress = ? AND AccuracyClassR = ?", {key, 0.1}));
    EXPECT_EQ(db_.QueryScalarInt("SELECT OriginalID FROM Counter WHERE NetAddress = ?", {key}), 2147483647);
}

// OdbcNull{} binds SQL NULL. Scalar reads and row cells give nullopt for a NULL, and a scalar read
// that finds no row at all gives nullopt too.
TEST_P(OdbcBackendTest, NullParametersAndColumns) {
    const std::int64_t station = AddStation(Unique("ПС"));
    const std::int64_t type = AddType(Unique("ЦЭ6850"));
    const std::string key = Unique("23");
    ASSERT_EQ(db_.Execute("INSERT INTO Counter (NetAddress, MadeDate, AccuracyClassR, TypeID, ElecStationID) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {key, OdbcNull{}, OdbcNull{}, type, station}),
              1);
    EXPECT_EQ(db_.QueryScalarText("SELECT MadeDate FROM Counter WHERE NetAddress = ?", {key}), std::nullopt);
    EXPECT_EQ(db_.QueryScalarInt("SELECT AccuracyClassR FROM Counter WHERE NetAddress = ?", {key}), std::nullopt);
    const auto rows = db_.QueryRows("SELECT NetAddress, SerialNumber FROM Counter WHERE NetAddress = ?", {key});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], key);
    EXPECT_EQ(rows[0][1], std::nullopt);
    EXPECT_EQ(db_.QueryScalarText("SELECT Name FROM ElecStation WHERE Name = ?", {Unique("нет такой")}), std::nullopt);
}

TEST_P(OdbcBackendTest, HasRowsTrueAndFalse) {
    const std::string name = Unique("ПС Южная");
    EXPECT_FALSE(db_.HasRows("SELECT ID, Name FROM ElecStation WHERE Name = ?", {name}));
    AddStation(name);
    EXPECT_TRUE(db_.HasRows("SELECT ID, Name FROM ElecStation WHERE Name = ?", {name}));
    // A trailing space makes a different name here, so no row matches.
    EXPECT_FALSE(db_.HasRows("SELECT ID, Name FROM ElecStation WHERE Name = ?", {name + " "}));
}

// A statement that matches nothing returns 0 instead of failing; one that matches two rows returns
// 2.
TEST_P(OdbcBackendTest, StatementTouchingNoRowIsSuccessWithZero) {
    const std::string missing = Unique("нет такой");
    EXPECT_EQ(db_.Execute("UPDATE ElecStation SET Name = ? WHERE Name = ?", {missing, missing}), 0);
    // INSERT ... SELECT over an empty selection inserts nothing and counts 0.
    EXPECT_EQ(db_.Execute("INSERT INTO Measurement (Type, Date, OriginalID, CounterID) "
                          "SELECT ?, ?, ?, ID FROM Counter WHERE NetAddress = ?",
                          {"ПРОФИЛЬ", "2011.3.5", 0, missing}),
              0);
    EXPECT_EQ(db_.Execute("DELETE FROM ElecStation WHERE Name = ?", {missing}), 0);

    const std::string twice = Unique("ПС");
    AddStation(twice);
    AddStation(twice);
    const std::string renamed = Unique("ПС");
    EXPECT_EQ(db_.Execute("UPDATE ElecStation SET Name = ? WHERE Name = ?", {renamed, twice}), 2);
}

// Dates are stored and compared as text: "2011.3.5" and "2011.03.05" name the same day but do not
// match.
TEST_P(OdbcBackendTest, DayTextIsComparedExactly) {
    const std::int64_t station = AddStation(Unique("ПС"));
    const std::int64_t type = AddType(Unique("ПРОТОН-К"));
    const std::string key = Unique("7");
    db_.Execute("INSERT INTO Counter (NetAddress, OriginalID, TypeID, ElecStationID) VALUES (?, ?, ?, ?)",
                {key, 0, type, station});
    EXPECT_EQ(db_.Execute("INSERT INTO Measurement (Type, Date, OriginalID, CounterID) "
                          "SELECT ?, ?, ?, ID FROM Counter WHERE NetAddress = ? AND ElecStationID = ?",
                          {"ПРОФИЛЬ", "2011.3.5", 0, key, station}),
              1);
    // Nested IN subqueries spell Id, id and ID differently; to both backends they are one column.
    const std::string find =
        "SELECT ID, CounterID, Type, Date FROM Measurement WHERE Type = ? AND Date = ? AND CounterID IN "
        "(SELECT Id FROM Counter WHERE NetAddress = ? AND ElecStationID IN (SELECT id FROM ElecStation WHERE ID = ?))";
    EXPECT_TRUE(db_.HasRows(find, {"ПРОФИЛЬ", "2011.3.5", key, station}));
    EXPECT_FALSE(db_.HasRows(find, {"ПРОФИЛЬ", "2011.03.05", key, station}));
    EXPECT_FALSE(db_.HasRows(find, {"ЭНЕРГИЯ", "2011.3.5", key, station}));

    const auto measurement = db_.QueryScalarInt(
        "SELECT ID FROM Measurement WHERE CounterID IN "
        "(SELECT ID FROM Counter WHERE NetAddress = ?)",
        {key});
    ASSERT_TRUE(measurement.has_value());
    EXPECT_EQ(db_.Execute("INSERT INTO Profile (Note, Date, ValueAp, ValueAm, ValueRp, ValueRm, MeasurementID) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {"", "2011.3.5 0:30:00.000", 1.5, 0.0, 0.0, 0.0, *measurement}),
              1);
    EXPECT_EQ(db_.QueryScalarText("SELECT Date FROM Profile WHERE MeasurementID = ?", {*measurement}),
              "2011.3.5 0:30:00.000");
    // An empty string comes back as "", not as nullopt, so it stays apart from NULL.
    EXPECT_EQ(db_.QueryScalarText("SELECT Note FROM Profile WHERE MeasurementID = ?", {*measurement}), "");
}

// Driver errors arrive as OdbcError carrying the driver's own text, and both backends say "syntax
// error".
TEST_P(OdbcBackendTest, BadStatementThrowsWithDriverText) {
    try {
        db_.Execute("SELEC ID FRM ElecStation");
        FAIL() << "no error";
    } catch (const OdbcError& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }
    try {
        db_.HasRows("SELECT ID FROM NoSuchTable WHERE Name = ?", {"x"});
        FAIL() << "no error";
    } catch (const OdbcError& e) {
        const std::string text = e.what();
        // PostgreSQL folds the unquoted name to lower case in its message, while SQLite keeps it
        // as written.
        EXPECT_TRUE(text.find("nosuchtable") != std::string::npos || text.find("NoSuchTable") != std::string::npos)
            << text;
    }
    // The connection stays usable after an error.
    EXPECT_FALSE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {Unique("x")}));
}

TEST_P(OdbcBackendTest, FailedConnectionThrows) {
    OdbcConnection other;
    std::string bad;
    if (GetParam() == Backend::SQLite) {
        bad = "Driver=SQLite3;Database=/nonexistent-folder/velmora/readings.db;";
    } else {
        // Right server, wrong password.
        bad = text_.substr(0, text_.find("Pwd=")) + "Pwd=wrong;";
    }
    EXPECT_THROW(other.Open(bad), OdbcError);
    // A failed Open leaves the connection closed, and using it throws.
    EXPECT_FALSE(other.IsOpen());
    EXPECT_THROW(other.Execute("SELECT 1"), OdbcError);
}

TEST_P(OdbcBackendTest, RollbackUndoesInsert) {
    const std::string name = Unique("ПС отменённая");
    db_.BeginTransaction();
    EXPECT_TRUE(db_.InTransaction());
    AddStation(name);
    EXPECT_TRUE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {name}));
    db_.Rollback();
    EXPECT_FALSE(db_.InTransaction());
    EXPECT_FALSE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {name}));

    // After the transaction every statement commits by itself again.
    AddStation(name);
    db_.Close();
    // Reopening shows the later insert outlived the connection, so it was committed without a
    // Commit call.
    db_.Open(text_);
    EXPECT_TRUE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {name}));
}

TEST_P(OdbcBackendTest, CommitKeepsAndCloseRollsBack) {
    const std::string kept = Unique("ПС сохранённая");
    const std::string dropped = Unique("ПС брошенная");
    db_.BeginTransaction();
    AddStation(kept);
    db_.Commit();
    db_.BeginTransaction();
    AddStation(dropped);
    db_.Close();  // a block that ends in an error closes without committing
    db_.Open(text_);
    EXPECT_TRUE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {kept}));
    // Only the committed row stands; the insert in the open transaction went with Close.
    EXPECT_FALSE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {dropped}));
}

TEST_P(OdbcBackendTest, GeneratedIdsComeBackViaSelect) {
    const std::int64_t first = AddStation(Unique("ПС"));
    const std::int64_t second = AddStation(Unique("ПС"));
    EXPECT_GT(first, 0);
    // IDs come back positive and growing in insert order.
    EXPECT_GT(second, first);
    const std::int64_t type = AddType(Unique("МЕРКУРИЙ"));
    EXPECT_GT(type, 0);
}

TEST_P(OdbcBackendTest, SchemaCanBeAppliedAgain) {
    const std::string name = Unique("ПС");
    AddStation(name);
    // Runs the backend's whole schema script again on a database that already holds it and a row;
    // the row must survive.
    ApplySchemaFile(db_, std::string(VELMORA_DB_DIR) +
                             (GetParam() == Backend::SQLite ? "/schema-sqlite.sql" : "/schema-postgresql.sql"));
    EXPECT_TRUE(db_.HasRows("SELECT ID FROM ElecStation WHERE Name = ?", {name}));
}

// Test names end in /SQLite or /PostgreSQL. The PostgreSQL cases skip in SetUp when there is no
// connection text.
INSTANTIATE_TEST_SUITE_P(Backends, OdbcBackendTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& backend) {
                             return std::string(BackendName(backend.param));
                         });

TEST(OdbcConnectionText, UnknownDriverThrowsWithDriverManagerText) {
    OdbcConnection db;
    try {
        db.Open("Driver=velmora-no-such-driver;Database=x;");
        FAIL() << "no error";
    } catch (const OdbcError& e) {
        // A driver that is not installed fails in the unixODBC driver manager, whose messages
        // start with "[unixODBC]".
        EXPECT_NE(std::string(e.what()).find("[unixODBC]"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db.IsOpen());
}

// Only the values of PWD and PASSWORD are emptied, in any letter case and with spaces around the
// key. A value in braces goes whole, "}}" inside it included, and an unclosed brace takes the rest
// of the text. Keys that only contain PWD stay, and a "PWD=" inside another key's braces is not a
// key.
TEST(OdbcConnectionText, PasswordIsLeftOutForDisplay) {
    struct Row {
        const char* text;
        const char* shown;
    } rows[] = {
        {"DSN=x;UID=u;PWD=secret;", "DSN=x;UID=u;PWD=;"},
        {"DSN=x;UID=u;PWD=secret", "DSN=x;UID=u;PWD="},
        {"PWD=secret;DSN=x", "PWD=;DSN=x"},
        {"dsn=x;pwd=secret;", "dsn=x;pwd=;"},
        {"DSN=x;Pwd=secret;", "DSN=x;Pwd=;"},
        {"DSN=x;PASSWORD=secret;UID=u", "DSN=x;PASSWORD=;UID=u"},
        {"DSN=x;password=secret;", "DSN=x;password=;"},
        {"DSN=x; PWD = secret ;UID=u", "DSN=x; PWD =;UID=u"},
        {" Driver=SQLite3; PWD=secret;", " Driver=SQLite3; PWD=;"},
        {"DSN=x;PWD={se;cr}}et};UID=u", "DSN=x;PWD=;UID=u"},
        {"DSN=x;PWD= {a;b} ;UID=u", "DSN=x;PWD=;UID=u"},
        {"DSN=x;PWD={never closed;UID=u", "DSN=x;PWD="},
        {"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=5432;Database=db;Uid=velmora;Pwd=abc;",
         "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=5432;Database=db;Uid=velmora;Pwd=;"},
        {"Database={a;PWD=b};PWD=c;", "Database={a;PWD=b};PWD=;"},
        {"DSN=x;PWD=a;PASSWORD=b;", "DSN=x;PWD=;PASSWORD=;"},
        {"DSN=x;PWDX=keep;MYPWD=keep;", "DSN=x;PWDX=keep;MYPWD=keep;"},
        {"DSN=x;UID=u;", "DSN=x;UID=u;"},
        {"DSN=x;;noise;PWD=s", "DSN=x;;noise;PWD="},
        {"DSN=Учёт;PWD=пароль;", "DSN=Учёт;PWD=;"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(ConnectionTextForDisplay(r.text), r.shown) << r.text;
}

// A Cyrillic path in Database= must reach the file system under the same UTF-8 name; the table
// makes sure the file is written.
TEST(OdbcConnectionText, CyrillicDatabasePathIsKept) {
    char dir[] = "/tmp/velmora-odbcpath-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/Учёт энергии.db";
    {
        // Scoped, so the connection is closed before the file is looked for.
        OdbcConnection db;
        db.Open("Driver=SQLite3;Database=" + path + ";");
        db.Execute("PRAGMA journal_mode = WAL");
        db.Execute("CREATE TABLE t (x INTEGER)");
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove_all(dir);
}

// Resident memory of this process in kilobytes.
long ResidentKb() {
    // statm gives the total and resident sizes in pages. Resident pages times the page size in
    // kilobytes is the result: 1000 pages of 4096 bytes are 4000 KB.
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A block's open takes the connection the last block closed cleanly; one closed in the middle of a
// block is never handed out again, and one whose server session has ended is replaced.
TEST(OdbcConnectionPool, ReusesOnlyConnectionsThatEndedCleanly) {
    const std::string text = PgConnectionText();
    if (text.empty()) GTEST_SKIP() << "no PostgreSQL connection text";
    // The server process id names the session, so an equal id means the pool gave back the same
    // connection.
    auto session = [](OdbcConnection& db) { return db.QueryScalarInt("SELECT pg_backend_pid()").value_or(-1); };
    OdbcConnection db;
    db.Open(text);
    const auto first = session(db);
    db.Close();
    db.Open(text);
    // A clean close puts the connection in the pool, and the next open with the same text gets it
    // back.
    EXPECT_EQ(session(db), first);
    db.BeginTransaction();
    // Closed with a transaction open: that connection is dropped, and the next open gets a new
    // session.
    db.Close();
    db.Open(text);
    EXPECT_NE(session(db), first);

    // Another session ends this one's while it waits in the pool, as a server restart would.
    OdbcConnection other;
    other.Open(text);
    const auto ended = session(db);
    db.Close();
    // Only idle connections count: db's connection waits in the pool, while other's is in use.
    ASSERT_EQ(PooledConnectionCount(), 1u);
    // CAST gives the bound parameter the integer type that pg_terminate_backend takes.
    other.QueryScalarInt("SELECT 1 FROM pg_terminate_backend(CAST(? AS integer))", {ended});
    // The first statement on it may be the one that finds out; it fails as a lost link, which
    // the blocks retry once, and the retry gets a session of its own.
    db.Open(text);
    // Either the open found the dead session and replaced it, or the first statement fails as
    // unreachable. In the second case the close drops the connection from the pool and a reopen
    // gets a live session.
    try {
        EXPECT_NE(session(db), ended);
    } catch (const OdbcError& e) {
        EXPECT_TRUE(e.Unreachable()) << e.SqlState() << " " << e.what();
        db.Close();
        EXPECT_EQ(PooledConnectionCount(), 0u);
        db.Open(text);
        EXPECT_NE(session(db), ended);
    }
}

// The driver manager's own pool lost some ten kilobytes on every reuse; a server that opens a
// connection for every block must not grow with the blocks.
TEST(OdbcConnectionPool, BlocksDoNotGrowTheProcess) {
    char dir[] = "/tmp/velmora-odbcpool-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string text = std::string("Driver=SQLite3;Database=") + dir + "/readings.db;";
    // Each block opens, runs a transaction and commits, and the destructor closes, so every block
    // after the first reuses a pooled connection.
    auto block = [&] {
        OdbcConnection db;
        db.Open(text);
        db.BeginTransaction();
        db.Execute("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
        db.QueryScalarInt("SELECT count(*) FROM t");
        db.Commit();
    };
    // The first 300 blocks keep one-time allocations out of the measure. At some ten kilobytes
    // lost per reuse, 3000 blocks would add about 30 000 KB, far over the 4096 KB allowed.
    for (int i = 0; i < 300; ++i) block();
    const long before = ResidentKb();
    for (int i = 0; i < 3000; ++i) block();
    EXPECT_LT(ResidentKb() - before, 4096);

    // Idle connections are bounded, whatever number of databases were opened.
    std::vector<OdbcConnection> many(kMaxPooledConnections + 4);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].Open(std::string("Driver=SQLite3;Database=") + dir + "/other" + std::to_string(i) + ".db;");
    many.clear();
    EXPECT_EQ(PooledConnectionCount(), kMaxPooledConnections);
    std::filesystem::remove_all(dir);
}

// An SQLite file replaced or removed at its path while its connections wait in the pool: an open
// never gets one of them, so nothing goes into a file that is no longer there, and the new file at
// the path takes nothing from the old one's journal.
TEST(OdbcConnectionPool, AConnectionWhoseFileLeftItsPathIsNotReused) {
    char dir[] = "/tmp/velmora-odbcfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path file = std::filesystem::path(dir) / "readings.db";
    // Relative, as the example configuration names it: the driver takes it from the current folder.
    const auto cwd = std::filesystem::current_path();
    // The relative name in text resolves against this folder; the old current folder is put back
    // at the end.
    std::filesystem::current_path(dir);
    // NoCreat=1 keeps a missing file from being created, so the open below fails once the file is
    // removed.
    const std::string text = "Driver=SQLite3;Database=readings.db;NoCreat=1;";
    // Makes a database in WAL mode by its absolute path and drops that text's pooled connection,
    // so the pool is left with text's connections alone.
    auto makeFile = [&](const std::filesystem::path& at) {
        OdbcConnection db;
        db.Open("Driver=SQLite3;Database=" + at.string() + ";");
        db.Execute("PRAGMA journal_mode = WAL");
        db.Execute("CREATE TABLE t (x INTEGER)");
        db.Close();
        DropPooledConnections("Driver=SQLite3;Database=" + at.string() + ";");
    };
    auto insert = [&](int x) {
        OdbcConnection db;
        db.Open(text);
        EXPECT_EQ(db.Execute("INSERT INTO t (x) VALUES (?)", {x}), 1);
    };
    // Counts rows through a separate connection text, dropped from the pool afterwards, so the
    // count never borrows one of text's connections.
    auto rows = [&](const std::filesystem::path& at) {
        OdbcConnection db;
        const std::string other = "Driver=SQLite3;Database=" + at.string() + ";NoCreat=1;";
        db.Open(other);
        const auto n = db.QueryScalarInt("SELECT COUNT(*) FROM t").value_or(-1);
        db.Close();
        DropPooledConnections(other);
        return n;
    };
    makeFile(file);
    {
        // Two connections idle on the first file.
        OdbcConnection a, b;
        a.Open(text);
        b.Open(text);
    }
    insert(1);
    ASSERT_EQ(PooledConnectionCount(), 2u);

    makeFile(file.string() + ".new");
    // The new file takes the path, and the old one, still held by the pooled connections, is no
    // longer reachable there.
    std::filesystem::rename(file.string() + ".new", file);
    insert(2);
    // Only the 2 is there. Had a pooled connection on the old file been reused, the new file would
    // have no row.
    EXPECT_EQ(rows(file), 1);  // the new file got it
    // Both old-file connections were discarded, and the one insert opened is the one left.
    EXPECT_EQ(PooledConnectionCount(), 1u);  // the twins on the old file went with it

    std::filesystem::remove(file);
    OdbcConnection db;
    try {
        db.Open(text);
        ADD_FAILURE() << "opened a removed file";
    } catch (const OdbcError& e) {
        // The open fails at connecting, and the pooled connection on the removed file is
        // discarded.
        EXPECT_TRUE(e.Connecting()) << e.what();
    }
    EXPECT_EQ(PooledConnectionCount(), 0u);

    makeFile(file);
    insert(3);
    // The new file has only the 3: nothing from the old file's WAL journal came into it.
    EXPECT_EQ(rows(file), 1);
    // Closes text's pooled connections before the folder is removed.
    DropPooledConnections(text);
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
}

TEST(OdbcDataSources, ListsUserDataSources) {
    // A user data source file of our own; the driver manager reads it on every listing.
    char dir[] = "/tmp/velmora-odbcini-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ini = std::string(dir) + "/odbc.ini";
    std::ofstream(ini) << "[velmora-readings]\nDriver=SQLite3\nDatabase=/tmp/x.db\n"
                          "[Учёт энергии]\nDriver=PostgreSQL Unicode\n";
    // ODBCINI points the driver manager at this file. The old value, or its absence, is put back
    // right after the listing.
    const char* old = std::getenv("ODBCINI");
    const std::string saved = old ? old : "";
    setenv("ODBCINI", ini.c_str(), 1);
    const auto sources = ListDataSources();
    if (old) {
        setenv("ODBCINI", saved.c_str(), 1);
    } else {
        unsetenv("ODBCINI");
    }
    std::filesystem::remove_all(dir);
    // The description of a data source is the name of its driver.
    const std::vector<std::pair<std::string, std::string>> expected = {{"velmora-readings", "SQLite3"},
                                                                       {"Учёт энергии", "PostgreSQL Unicode"}};
    // Names come in file order, each with its driver's name, and the Cyrillic name is kept as
    // written.
    EXPECT_EQ(sources, expected);
}

}  // namespace
