// velmora stopped as a service manager stops it, by SIGTERM: after readings on SQLite in WAL mode, while
// the start-up's data-source prompt is open, and while a mail server trickles its answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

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

// An X server of the test's own on a display it picks, so that a window of velmora can be seen
// from outside; ended with the test.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            // No reset when the last client leaves: each look from outside is a client that leaves.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1024x768x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char number[16] = {};
        if (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], number, sizeof number - 1) > 0)
            display_ = ":" + std::to_string(std::atoi(number));
        close(fds[0]);
    }
    ~XServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Empty when the server did not start.
    const std::string& Display() const { return display_; }
    // A window with this title is shown.
    bool Shows(const std::string& title) const {
        return std::system(("DISPLAY=" + display_ + " xdotool search --onlyvisible --name '^" + title +
                            "$' >/dev/null 2>&1")
                               .c_str()) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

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
    ASSERT_TRUE(server.Start(setup)) << server.Error();
    auto sim = Terminal(server);
    ASSERT_NE(sim, nullptr);
    SimMeterAnswers answers;
    answers.AddMeter(PlausibleSimMeter(0, "45", {1, 3, 24}));
    for (uint8_t day = 1; day <= 10; ++day) ASSERT_TRUE(answers.SendEnergy(*sim, "45", {day, 3, 24}));
    ASSERT_TRUE(WaitUntil([&] { return CountRows(text, "Energy") == 10; }, kBound, 50ms));
    const long walWhileRunning = FileSize(fs::path(file.string() + "-wal"));

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Stop(15s)) << server.Error();
    const double took = Seconds(std::chrono::steady_clock::now() - stopped);
    EXPECT_EQ(server.ExitStatus(), 0);
    const long walLeft = FileSize(fs::path(file.string() + "-wal"));
    EXPECT_EQ(walLeft, -1) << "velmora.db-wal left with " << walLeft << " bytes";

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
    const XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    VelmoraProcess server(folder_);
    VelmoraSetup setup = ExampleSetup();
    setup.sqlMode = true;
    setup.odbcText = SqliteText(folder_ / "missing.db");
    setup.awaitPort = false;
    setup.launcher = {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.Display()};
    ASSERT_TRUE(server.Start(setup)) << server.Error();
    ASSERT_TRUE(WaitUntil([&] { return x.Shows("Выбор источника данных"); }, kBound, 50ms))
        << "the prompt did not open";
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
