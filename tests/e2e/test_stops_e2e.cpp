// velmora stopped as a service manager stops it, by SIGTERM: after readings on SQLite in WAL mode, while
// the start-up's data-source prompt is open, and while a mail server trickles its answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/odbc/connection_pool.h"
#include "platform/odbc/odbc.h"
#include "tests/apply_schema.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"
#ifdef VELMORA_X_DISPLAY
#include "tests/support/x_display.h"
#endif
#include "tests/test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kBound = 10s;

std::string SqliteText(const fs::path& file) {
    return "Driver=SQLite3;Database=" + file.string() + ";NoCreat=1;JournalMode=WAL;SyncPragma=NORMAL;";
}

// Rows of `table`; the test's connection is closed for good afterwards, so that it holds nothing
// of the file while velmora stops.
std::int64_t CountRows(const std::string& text, const std::string& table) {
    std::int64_t n = -1;
    try {
        OdbcConnection db;
        db.Open(text);
        n = db.QueryScalarInt("SELECT COUNT(*) FROM " + table).value_or(-1);
    } catch (const OdbcError&) {
    }
    DropPooledConnections(text);
    return n;
}

long FileSize(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<long>(size);
}

int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An SMTP server that greets, then answers EHLO with a "250-" line every 2 s and never ends it.
class TricklingMailServer {
public:
    TricklingMailServer() : fd_(ListeningTcpSocket("127.0.0.1", 4)), port_(PortOf(fd_)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~TricklingMailServer() {
        running_ = false;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    bool Hello() const { return hello_; }

private:
    void Run() {
        int client = -1;
        std::string heard;
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            pollfd p{client >= 0 ? client : fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                if (client < 0) {
                    client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) Send(client, "220 trickle ESMTP\r\n");
                } else {
                    char buf[512];
                    const ssize_t n = recv(client, buf, sizeof buf, 0);
                    if (n <= 0) {
                        close(client);
                        client = -1;
                        continue;
                    }
                    heard.append(buf, static_cast<std::size_t>(n));
                    if (!hello_ && heard.find("EHLO") != std::string::npos && heard.find("\r\n") != std::string::npos) {
                        hello_ = true;
                        next = std::chrono::steady_clock::now();
                    }
                }
            }
            if (hello_ && client >= 0 && std::chrono::steady_clock::now() >= next) {
                Send(client, "250-trickle\r\n");
                next += 2s;
            }
        }
        if (client >= 0) close(client);
    }
    static void Send(int fd, const std::string& text) {
        [[maybe_unused]] const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    int fd_;
    int port_;
    std::atomic<bool> running_{true};
    std::atomic<bool> hello_{false};
    std::thread thread_;
};

class Stops : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmora-stops-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Terminal 5 of the example, tied to its number by a ping.
    std::unique_ptr<SimTerminal> Terminal(const VelmoraProcess& server) {
        SimConfig config;
        config.terminal = 5;
        config.serverPort = server.Port();
        auto sim = std::make_unique<SimTerminal>(config);
        if (!sim->Connect()) return nullptr;
        sim->SendPing(0x00, 0x07);
        if (!sim->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound)) return nullptr;
        return sim;
    }
    // Meter 45's energy of days `first` to `last` of March 2024, sent by `sim` and stored (counted on
    // the connection text `text`).
    static bool SendEnergy(SimTerminal& sim, SimMeterAnswers& answers, const std::string& text, int first, int last) {
        for (int day = first; day <= last; ++day)
            if (!answers.SendEnergy(sim, "45", {static_cast<uint8_t>(day), 3, 24})) return false;
        return WaitUntil([&] { return CountRows(text, "Energy") == last; }, kBound, 50ms);
    }
    // velmora started on `setup`, terminal 5 tied and meter 45's energy of days 1 to `days` stored;
    // nullptr when any of it fails.
    std::unique_ptr<SimTerminal> StartWithEnergy(VelmoraProcess& server, const VelmoraSetup& setup,
                                                 SimMeterAnswers& answers, const std::string& text, int days) {
        if (!server.Start(setup)) {
            ADD_FAILURE() << server.Error();
            return nullptr;
        }
        auto sim = Terminal(server);
        answers.AddMeter(PlausibleSimMeter(0, "45", {1, 3, 24}));
        if (!sim || !SendEnergy(*sim, answers, text, 1, days)) return nullptr;
        return sim;
    }

    fs::path folder_;
};

}  // namespace

// A clean stop empties the journal into the database file and removes it: a copy of velmora.db alone,
// taken after the stop, holds every reading stored before it.
TEST_F(Stops, SigtermLeavesEveryReadingInTheDatabaseFileAlone) {
    const fs::path file = folder_ / "velmora.db";
    const std::string text = SqliteText(file);
    DropPooledConnections(CreateSqliteDatabase(file));
    ASSERT_EQ(CountRows(text, "Energy"), 0);

    VelmoraProcess server(folder_);
    VelmoraSetup setup = ExampleSetup();
    setup.sqlMode = true;
    setup.odbcText = text;
    SimMeterAnswers answers;
    const auto sim = StartWithEnergy(server, setup, answers, text, 10);
    ASSERT_NE(sim, nullptr);
    const long walWhileRunning = FileSize(fs::path(file.string() + "-wal"));

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Stop(15s)) << server.Error();
    const double took = Seconds(std::chrono::steady_clock::now() - stopped);
    EXPECT_EQ(server.ExitStatus(), 0);
    const long walLeft = FileSize(fs::path(file.string() + "-wal"));
    EXPECT_EQ(walLeft, -1) << "velmora.db-wal left with " << walLeft << " bytes";
    EXPECT_EQ(ReadFileBytes(folder_ / "stdout.txt").find("still holds readings"), std::string::npos);

    const fs::path copy = folder_ / "copy" / "velmora.db";
    fs::create_directory(copy.parent_path());
    fs::copy_file(file, copy);
    const std::int64_t inCopy = CountRows(SqliteText(copy), "Energy");
    EXPECT_EQ(inCopy, 10);
    std::printf("[ measured ] wal while running %ld bytes; stop %.2f s; wal after the stop %ld bytes; "
                "readings in a copy of velmora.db alone %lld of 10\n",
                walWhileRunning, took, walLeft, static_cast<long long>(inCopy));
}

// SIGTERM while the data-source prompt of start-up waits for the operator (the database is missing):
// the prompt closes and velmora ends as its close box ends it, with status 0; nothing after the
// prompt starts (no terminal port, no start-up line). velmora shows its windows on an X server of
// the test's own, where the prompt is seen open before the signal.
TEST_F(Stops, SigtermAtTheStartUpPromptEndsVelmora) {
#ifndef VELMORA_X_DISPLAY
    GTEST_SKIP() << "no X11 to build the private X server's helper with";
#else
    const XDisplay x;
    ASSERT_TRUE(x.Ok()) << x.Error();
    VelmoraProcess server(folder_);
    VelmoraSetup setup = ExampleSetup();
    setup.sqlMode = true;
    setup.odbcText = SqliteText(folder_ / "missing.db");
    setup.awaitPort = false;
    setup.launcher = {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.Name()};
    ASSERT_TRUE(server.Start(setup)) << server.Error();
    ASSERT_NE(x.WaitShown("Выбор источника данных", kBound), 0u) << "the prompt did not open";
    ASSERT_FALSE(ProcessListensOn(server.Pid(), server.Port(), false)) << "start-up did not stop at the prompt";

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Stop(15s)) << server.Error();
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(took, kBound);
    EXPECT_EQ(server.ExitStatus(), 0);
    const std::string console = ReadFileBytes(folder_ / "stdout.txt") + ReadFileBytes(folder_ / "stderr.txt");
    EXPECT_EQ(console.find("velmora: terminal port"), std::string::npos) << console;
    EXPECT_EQ(console.find("terminate called"), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(folder_ / "missing.db"));
    std::printf("[ measured ] SIGTERM at the prompt: ended after %.2f s, status %d\n", Seconds(took),
                server.ExitStatus());
#endif
}

// SIGTERM while the mail server trickles its answer to EHLO: the mail is cut short in time for the
// shut-down's 10 s bound, and its message is named.
TEST_F(Stops, SigtermWithATricklingMailServerEndsWithinTheBound) {
    TricklingMailServer smtp;
    const fs::path file = folder_ / "readings.db";
    DropPooledConnections(CreateSqliteDatabase(file));
    VelmoraProcess server(folder_);
    VelmoraSetup setup = ExampleSetup();
    setup.sqlMode = true;
    setup.odbcText = SqliteText(file);
    setup.write80020 = true;
    setup.mailSettings = "SentEmail Yes\r\nFrom velmora@example.ru\r\nLogin\r\nPassword\r\nServerSMTP 127.0.0.1:" +
                         std::to_string(smtp.Port()) + "\r\nSendTo reports@example.ru\r\n";
    ASSERT_TRUE(server.Start(setup)) << server.Error();
    auto sim = Terminal(server);
    ASSERT_NE(sim, nullptr);
    SimMeterAnswers answers;
    answers.AddMeter(PlausibleSimMeter(0, "45", {9, 3, 24}));
    ASSERT_TRUE(answers.SendProfile(*sim, "45", {9, 3, 24}));
    // At once: the mail's own bound on the answer would otherwise end it before the shut-down's.
    ASSERT_TRUE(WaitUntil([&] { return smtp.Hello(); }, kBound, 1ms));

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Stop(15s)) << server.Error();
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(took, kBound);
    const std::string named = "Письмо не отправлено: сервер остановлен. Путь к файлу для ручной отправки:" +
                              (folder_ / "макеты" / "80020_7810123456_20240309_1000.xml").string();
    EXPECT_NE(ReadFileBytes(folder_ / "stderr.txt").find(named), std::string::npos)
        << ReadFileBytes(folder_ / "stderr.txt");
    std::printf("[ measured ] SIGTERM with EHLO trickling: ended after %.2f s, status %d\n", Seconds(took),
                server.ExitStatus());
}

// A clean stop whose checkpoint cannot empty the journal (velmora.db made immutable, or another
// process holding a read transaction that began before the last readings): velmora names the journal
// it leaves on the console and in log.txt, and still ends with status 0.
TEST_F(Stops, SigtermNamesAJournalItCannotEmpty) {
    const std::string named = "velmora.db-wal still holds readings: keep it with velmora.db";
    for (const bool immutable : {true, false}) {
        SCOPED_TRACE(immutable ? "immutable file" : "a reader");
        const fs::path file = folder_ / "velmora.db";
        fs::remove(file);
        fs::remove(fs::path(file.string() + "-wal"));
        fs::remove(fs::path(file.string() + "-shm"));
        const std::string text = SqliteText(file);
        DropPooledConnections(CreateSqliteDatabase(file));
        VelmoraProcess server(folder_);
        VelmoraSetup setup = ExampleSetup();
        setup.sqlMode = true;
        // As the example names it: relative to velmora's folder.
        setup.odbcText = "Driver=SQLite3;Database=velmora.db;NoCreat=1;JournalMode=WAL;SyncPragma=NORMAL;";
        SimMeterAnswers answers;
        const auto sim = StartWithEnergy(server, setup, answers, text, 5);
        ASSERT_NE(sim, nullptr);
        OdbcConnection reader;
        if (!immutable) {
            reader.Open(text);
            reader.BeginTransaction();
            ASSERT_EQ(reader.QueryScalarInt("SELECT COUNT(*) FROM Energy").value_or(-1), 5);
            // Stored after the reader's snapshot: the checkpoint cannot move them into the file.
            ASSERT_TRUE(SendEnergy(*sim, answers, text, 6, 10));
        }
        ASSERT_GT(FileSize(fs::path(file.string() + "-wal")), 0);
        if (immutable) {
            ASSERT_EQ(std::system(("chattr +i " + file.string()).c_str()), 0);
        }

        EXPECT_TRUE(server.Stop(15s)) << server.Error();
        if (immutable) std::system(("chattr -i " + file.string()).c_str());
        if (!immutable) reader.Rollback();
        reader.Close();
        DropPooledConnections(text);
        EXPECT_EQ(server.ExitStatus(), 0);
        EXPECT_NE(ReadFileBytes(folder_ / "stdout.txt").find(named + "\n"), std::string::npos)
            << ReadFileBytes(folder_ / "stdout.txt");
        const auto log = server.TrafficLogLines();
        EXPECT_EQ(std::count(log.begin(), log.end(), named), 1) << ::testing::PrintToString(log);
    }
}
