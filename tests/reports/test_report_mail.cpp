// The report mail against a real SMTP server: with STARTTLS, a throwaway authority and a login;
// plain without a login; and every way it can fail, each within its bounds.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "reset_server.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/reports/mail_failure.h"
#include "server/core/reports/report_files.h"
#include "server/core/reports/report_mail.h"
#include "server/core/reports/report_mail_queue.h"
#include "server/core/reports/xml80020.h"
#include "server/core/runtime/local_clock.h"
#include "smtp_test_server.h"
#include "server/core/link/terminal_socket.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using smtp_test::SmtpTestServer;

namespace {

// A value distinctive enough that finding it in any pane line, console output or cause line can
// only mean the password itself was shown.
constexpr const char* kPassword = "Pa55-secret-word";
// The name the first message of terminal 7 gets: sender tax number 1234567890, day 5 March 2011 as
// written by WriteMessage, message number 1000.
constexpr const char* kFile1000 = "80020_1234567890_20110305_1000.xml";

// A listening socket that completes connections and never says a word.
class SilentServer {
public:
    // fd_ must be set before port_ because BoundPort reads it; members are initialised in
    // declaration order, which matches here. Nothing ever accepts or writes on this socket, so a
    // client's connection completes but no greeting ever comes.
    SilentServer() : fd_(ListeningTcpSocket("127.0.0.1", 4)), port_(BoundPort(fd_)) {}
    // After closing, the port has no listener, so a later connection to it is refused.
    ~SilentServer() { close(fd_); }
    int Port() const { return port_; }

private:
    // Declared before port_ so that the constructor's initialiser list can read it.
    int fd_ = -1;
    int port_ = 0;
};

// A port with nobody listening.
int ClosedPort() {
    // The socket is closed when s goes out of scope, so the returned port was just bound and now
    // has nobody listening.
    SilentServer s;
    return s.Port();
}

// Each test gets a scratch program folder, terminal 7 as the only terminal, a fixed clock, and
// mail switched on with a sender and a recipient.
class ReportMailTest : public ::testing::Test {
protected:
    // The server modules and the mail queue are reset first so that message numbers, the pane and
    // any queued mail from an earlier test do not leak in.
    void SetUp() override {
        ResetServerModules();
        ResetReportMail();
        // Terminal 7 with sender tax number 1234567890 and meter 21345678 is the terminal and
        // meter that WriteMessage writes for.
        ParseTerminalTable(
            "Терминалы VKD\r\n"
            "terminal 7 # ПС Южная # 1 SenderName # ООО Энергосбыт # SenderInn 1234567890 "
            "AreaName # ПС Южная # AreaInn 0987654321\r\n"
            "meter # Ввод 1 # type МЕРКУРИЙ id 21345678 mcode 123 kn 2 kt 10\r\n");
        // Files land under the scratch directory, in its "макеты" folder, which File and PathOf
        // read.
        SetProgramFolderForTests(dir_.path());
        // A fixed local time keeps the written files and the mail reproducible from run to run.
        SetLocalNowSource([] { return LocalDateTime{2011, 3, 6, 8, 15, 30}; });
        g_sentEmail = true;
        g_mailFrom = "velmora@example.ru";
        g_mailSendTo = "reports@example.ru";
        // A trust left by the environment or an earlier test would let an unverified server pass;
        // only MakeAuthority(true) sets it again.
        unsetenv("SSL_CERT_FILE");
    }
    // Undoes SetUp in reverse order so the next test starts from the defaults.
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        SetLocalNowSource({});
        SetProgramFolderForTests({});
        ResetReportMail();
        ResetServerModules();
    }

    // Writes one message for terminal 7 and blocks until the mail queue is empty, so the pane
    // holds every line of that mail afterwards.
    void WriteMessage() {
        DayProfile p;
        // Every half-hour record gets 0.256 as its first value and status 1.0, so each record
        // holds a value.
        for (auto& r : p.records) r = {0.256f, 0.0f, 0.0f, 0.0f, 1.0f};
        // Day 5, month 3, year 11, terminal 7, meter number 0, so the meter is found by its
        // identifier 21345678.
        Write80020Xml(p, 5, 3, 11, 7, 0, "21345678");
        // The mail goes beside the caller; its pane lines are there once the queue is done.
        EXPECT_TRUE(WaitForReportMail(60s));
    }
    // Returns the raw bytes of a file in the 80020 folder, used to compare against what the server
    // received.
    std::string File(const std::string& name) const { return ReadFileBytes(dir_.path() / "макеты" / name); }
    std::string PathOf(const std::string& name) const { return (dir_.path() / "макеты" / name).string(); }
    // The three pane lines of a failed send: the heading, "Причина: " with the cause, and the path
    // for sending by hand. An empty cause still gives a correct heading line.
    std::vector<std::string> SendFailureLines(const std::string& name, const std::string& cause) const {
        return {"Не удалось отправить письмо. Проверьте наличие интернета.\r\n", "Причина: " + cause + ".\r\n",
                "Путь к файлу для ручной отправки:" + PathOf(name) + "\r\n"};
    }
    // The first message of a fresh 80020 folder, whose mail fails for `cause`.
    void ExpectFirstMessageFails(const std::string& cause, const std::string& what) {
        // Resetting the numbers and removing the folder makes this message number 1000 again, so
        // its name is kFile1000 in every row of a table.
        ResetXmlMessageNumbers();
        fs::remove_all(dir_.path() / "макеты");
        WriteMessage();
        EXPECT_EQ(Pane(), SendFailureLines(kFile1000, cause)) << what;
    }
    // Every pane line so far; none may hold the password.
    std::vector<std::string> Pane() {
        // The lines are taken out of the screen log, so the next call returns only lines added
        // later.
        auto lines = TakeScreenLog();
        for (const auto& l : lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
        return lines;
    }
    // The throwaway authority, trusted by the mailer through SSL_CERT_FILE.
    void MakeAuthority(bool trust) {
        // The authority, the server certificate and the key go into ca_. An ASSERT inside a helper
        // returns only from the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(smtp_test::MakeTestAuthority(ca_)) << "openssl";
        // With trust false the certificate files exist, but the mailer has no way to verify the
        // server's certificate.
        if (trust) setenv("SSL_CERT_FILE", (ca_ / "ca.crt").c_str(), 1);
    }
    std::vector<std::string> TlsArgs() const {
        // The arguments that make the test server offer STARTTLS with the certificate signed by
        // the throwaway authority.
        return {"--tls", (ca_ / "server.crt").string(), (ca_ / "server.key").string()};
    }

    // Declared before ca_ because ca_'s initialiser reads dir_.path().
    ScratchDir dir_;
    fs::path ca_ = dir_.path() / "ca";
};

}  // namespace

// The port defaults to 25, a bracketed IPv6 host keeps its brackets, and the parser refuses an
// empty host or port, port 0 or 65536, trailing garbage, credentials, a path, a query and
// non-ASCII names.
TEST(ReportMailText, ServerAddressAndUnsafeTexts) {
    struct Row {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } rows[] = {
        {"mail.example.ru", true, "mail.example.ru", 25},
        {"mail.example.ru:587", true, "mail.example.ru", 587},
        {"127.0.0.1:2525", true, "127.0.0.1", 2525},
        {"[::1]:25", true, "[::1]", 25},
        {"[::1]", true, "[::1]", 25},
        {"", false, "", 0},
        {"host:", false, "", 0},
        {":25", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:25x", false, "", 0},
        {"user:secret@host", false, "", 0},
        {"host/path", false, "", 0},
        {"host?x", false, "", 0},
        {"хост", false, "", 0},
    };
    for (const Row& r : rows) {
        const auto got = ParseSmtpServer(r.text);
        // ASSERT rather than EXPECT, so a wrong result stops before got is dereferenced.
        ASSERT_EQ(got.has_value(), r.ok) << r.text;
        if (!got) continue;
        EXPECT_EQ(got->host, r.host) << r.text;
        EXPECT_EQ(got->port, r.port) << r.text;
    }
    // The subject is the tax number and the given number joined by "_". The number passed in is
    // already one ahead of the file's, as the delivery test shows.
    EXPECT_EQ(ReportMailSubject("1234567890", 1001), "1234567890_1001");
    // CR or LF could end an SMTP command early, and angle brackets could close an address, so each
    // is refused.
    for (const char* bad : {"a\rb", "a\nb", "<a", "a>"}) EXPECT_FALSE(IsSafeMailText(bad)) << bad;
    EXPECT_TRUE(IsSafeMailText("reports@example.ru"));
}

// The server offers STARTTLS with a trusted certificate and requires a login.
TEST_F(ReportMailTest, StartTlsWithLoginDeliversBothMessagesWithSubjectsOneAhead) {
    ASSERT_NO_FATAL_FAILURE(MakeAuthority(true));
    SmtpTestServer server(dir_.path() / "smtp");
    auto args = TlsArgs();
    args.insert(args.end(), {"--login", "velmora", kPassword});
    ASSERT_TRUE(server.Start(args));
    g_mailServer = server.Address();
    g_mailLogin = "velmora";
    g_mailPassword = kPassword;

    // Both streams are captured so the password can be checked against everything the mailer
    // printed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    WriteMessage();
    WriteMessage();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(kPassword), std::string::npos);

    // One success line per message, in the order the messages were written.
    EXPECT_EQ(Pane(), (std::vector<std::string>{"Письмо с 80020_1234567890_20110305_1000.xml отправлено успешно.\r\n",
                                                "Письмо с 80020_1234567890_20110305_1001.xml отправлено успешно.\r\n"}));
    const int numbers[] = {1000, 1001};
    std::vector<std::string> messageIds;
    for (int n = 1; n <= 2; ++n) {
        const auto mail = server.Mail(n);
        ASSERT_TRUE(mail) << n;
        const std::string name = "80020_1234567890_20110305_" + std::to_string(numbers[n - 1]) + ".xml";
        // The subject runs one ahead of the file: file 1000 has subject 1234567890_1001, and file
        // 1001 has subject 1234567890_1002.
        EXPECT_EQ(mail->subject, "1234567890_" + std::to_string(numbers[n - 1] + 1));
        EXPECT_EQ(mail->tls, "True");
        EXPECT_EQ(mail->login, "velmora");
        EXPECT_EQ(mail->envelopeFrom, "velmora@example.ru");
        EXPECT_EQ(mail->envelopeTo, "reports@example.ru");
        EXPECT_EQ(mail->from, "velmora@example.ru");
        // The To header carries the display name 80020, while the envelope holds the bare address.
        EXPECT_EQ(mail->to, "80020 <reports@example.ru>");
        EXPECT_EQ(mail->attachments, "1");
        EXPECT_EQ(mail->attachmentName, name);
        // The received attachment must match the file on disk byte for byte.
        EXPECT_EQ(mail->attachment, File(name));
        EXPECT_FALSE(mail->attachment.empty());
        // A unique id at the sender's domain.
        EXPECT_TRUE(std::regex_match(mail->messageId, std::regex("<[^@<> ]+@example\\.ru>"))) << mail->messageId;
        messageIds.push_back(mail->messageId);
    }
    // Two mails from one run must not share a Message-ID.
    EXPECT_NE(messageIds[0], messageIds[1]);
    // The server records every authentication attempt with its TLS state; no attempt may have been
    // made before TLS.
    EXPECT_EQ(server.AuthAttempts().find("tls=False"), std::string::npos) << server.AuthAttempts();
}

// A server with no TLS and no login: the mail goes in clear.
TEST_F(ReportMailTest, PlainServerWithoutLogin) {
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start({}));
    g_mailServer = server.Address();
    WriteMessage();
    EXPECT_EQ(Pane(), (std::vector<std::string>{"Письмо с " + std::string(kFile1000) + " отправлено успешно.\r\n"}));
    const auto mail = server.Mail(1);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "1234567890_1001");
    // The server offers no STARTTLS, so the mail goes plain and no login is sent.
    EXPECT_EQ(mail->tls, "False");
    EXPECT_EQ(mail->login, "");
    EXPECT_EQ(mail->envelopeFrom, "velmora@example.ru");
    EXPECT_EQ(mail->envelopeTo, "reports@example.ru");
    EXPECT_EQ(mail->attachmentName, kFile1000);
    EXPECT_EQ(mail->attachment, File(kFile1000));
    // The file travels base64-encoded, so its CR LF and Windows-1251 bytes arrive untouched.
    EXPECT_NE(mail->attachment.find("\r\n<message class=\"80020\" version=\"2\" number=\"1000\">\r\n"),
              std::string::npos);
}

// The authority is not trusted, yet the mail is delivered over TLS. Without a login, an unverified
// certificate does not stop the mail; the next test shows that it does with one.
TEST_F(ReportMailTest, WithoutLoginStartTlsIsUsedWhenOffered) {
    ASSERT_NO_FATAL_FAILURE(MakeAuthority(false));
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start(TlsArgs()));
    g_mailServer = server.Address();
    WriteMessage();
    // Only the success line.
    EXPECT_EQ(Pane().size(), 1u);
    const auto mail = server.Mail(1);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->tls, "True");
}

// A login is configured in both rows. Neither a server without STARTTLS nor one whose certificate
// cannot be verified may receive it.
TEST_F(ReportMailTest, LoginIsNeverSentWithoutVerifiedTls) {
    ASSERT_NO_FATAL_FAILURE(MakeAuthority(false));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* cause;
    } rows[] = {
        {"server without TLS that would take a login in clear", {"--auth-in-clear"},
         "сервер не предлагает STARTTLS, а логин и пароль передаются только по TLS"},
        {"TLS from an authority nobody trusts", TlsArgs(),
         "сертификат сервера не принят (не подтверждён доверенным центром или выдан на другое имя)"},
    };
    for (const Row& r : rows) {
        // Each row gets its own server folder; &r - rows gives 0 and then 1.
        SmtpTestServer server(dir_.path() / ("smtp-" + std::to_string(&r - rows)));
        auto args = r.args;
        args.insert(args.end(), {"--login", "velmora", kPassword});
        ASSERT_TRUE(server.Start(args)) << r.name;
        g_mailServer = server.Address();
        g_mailLogin = "velmora";
        g_mailPassword = kPassword;
        // A direct send of a missing file yields exactly the two attachment lines. The attachment
        // is checked before any connection, so its fault is told instead of the TLS one.
        SendReportMail("missing-is-not-the-point.xml", "1", 1);  // the attachment lines first
        ASSERT_EQ(Pane().size(), 2u) << r.name;
        // A real message then fails with the row's own cause.
        ExpectFirstMessageFails(r.cause, r.name);
        server.Stop();
        // No mail was delivered and no authentication attempt was recorded, so the password never
        // reached the server.
        EXPECT_EQ(server.MailCount(), 0) << r.name;
        EXPECT_EQ(server.AuthAttempts(), "") << r.name;
    }
}

// Both a refused connection and a server that accepts but never greets must end with their own
// cause, and quickly.
TEST_F(ReportMailTest, UnreachableAndSilentServersFailWithinTheBounds) {
    // Kept alive for the whole loop so its port keeps accepting.
    SilentServer silent;
    struct Row {
        const char* name;
        std::string server;
        std::string cause;
    } rows[] = {
        {"nobody listening", "", ""},
        {"connected but never greeted", "127.0.0.1:" + std::to_string(silent.Port()),
         "сервер не ответил вовремя (приветствие сервера)"},
    };
    // Filled in after initialisation so that the server text and the cause quote one and the same
    // port; a second ClosedPort call could return a different one.
    rows[0].server = "127.0.0.1:" + std::to_string(ClosedPort());
    rows[0].cause = "нет соединения с сервером " + rows[0].server;
    // Short bounds keep the silent-server row quick. The 5 s check below leaves room for
    // scheduling.
    SetReportMailBounds(300ms, 800ms);
    for (const Row& r : rows) {
        g_mailServer = r.server;
        ResetXmlMessageNumbers();
        fs::remove_all(dir_.path() / "макеты");
        // steady_clock cannot jump with wall-clock changes, so the measured time is trustworthy.
        const auto started = std::chrono::steady_clock::now();
        WriteMessage();
        const auto spent = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(Pane(), SendFailureLines(kFile1000, r.cause)) << r.name;
        EXPECT_LT(spent, 5s) << r.name;
    }
}

// The goodbye is bounded like the rest: a server that takes the message and never answers QUIT
// costs no more than the bounds, and the mail is reported sent with the connection not closed.
TEST_F(ReportMailTest, UnansweredGoodbyeEndsWithinTheBounds) {
    // A server that takes the message but never answers QUIT.
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start({"--silent-quit"}));
    g_mailServer = server.Address();
    // The whole run must stay under 4 s with these bounds, even though QUIT gets no answer.
    SetReportMailBounds(1s, 3s);
    const auto started = std::chrono::steady_clock::now();
    WriteMessage();
    const auto spent = std::chrono::steady_clock::now() - started;
    // The mail counts as sent because the server took it before QUIT. The second line tells only
    // that the goodbye failed.
    EXPECT_EQ(Pane(), (std::vector<std::string>{"Письмо с " + std::string(kFile1000) + " отправлено успешно.\r\n",
                                                "Не удалось правильно закрыть соединение с сервером.\r\n"}));
    EXPECT_LT(spent, 4s);
    // QUIT is sent exactly once, not retried.
    EXPECT_EQ(server.QuitCount(), 1);
    EXPECT_TRUE(server.Mail(1));
    // The client drops the connection itself within a second after giving up on the goodbye.
    EXPECT_TRUE(server.WaitForClosedConnections(1, 1s));
}

// SendReportMail is called directly, not queued, so its pane lines are there when it returns.
TEST_F(ReportMailTest, MissingAttachmentSendsNothing) {
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start({}));
    g_mailServer = server.Address();
    SendReportMail("80020_1_20110305_1000.xml", "1", 1001);
    EXPECT_EQ(Pane(), (std::vector<std::string>{"Не удалось прикрепить 80020_1_20110305_1000.xml файл к письму.\r\n",
                                                "Путь к файлу:" + PathOf("80020_1_20110305_1000.xml") + "\r\n"}));
    server.Stop();
    // A missing attachment stops the mail before anything reaches the server.
    EXPECT_EQ(server.MailCount(), 0);
}

// A queued mail sends its file only while the file holds what was written for its message: one
// changed or replaced under its name meanwhile is not sent, and the pane says why.
TEST_F(ReportMailTest, AQueuedMailSendsOnlyTheFileWrittenForIt) {
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start({}));
    g_mailServer = server.Address();
    // The test writes the files itself, so the folder Write80020Xml would make is created here.
    fs::create_directories(dir_.path() / "макеты");
    // written is what the message's file held when written; there is what lies on disk at send
    // time. Only an exact match is sent: a different text and a truncated prefix are both refused.
    const struct {
        const char* name;
        std::string written, there;
        int mails;
    } rows[] = {
        {"its own file", "<message number=\"1000\"/>", "<message number=\"1000\"/>", 1},
        {"another message's file under its name", "<message number=\"1000\"/>", "<message number=\"1000\" other/>", 0},
        {"its file cut short", "<message number=\"1000\"/>", "<message number=", 0},
    };
    int mails = 0;
    for (const auto& r : rows) {
        // Overwrites the file with this row's content before the mail is queued.
        std::ofstream(dir_.path() / "макеты" / kFile1000, std::ios::binary | std::ios::trunc) << r.there;
        // WrittenFileOf records the content the mail must find. Rows two and three put something
        // else under the same name.
        QueueReportMail(kFile1000, "1234567890", 1001, WrittenFileOf(r.written));
        // Waiting per row keeps each row's pane lines apart.
        ASSERT_TRUE(WaitForReportMail(60s)) << r.name;
        // A running count of delivered mails, used to pick this row's mail from the server.
        mails += r.mails;
        const std::vector<std::string> expected =
            r.mails == 1 ? std::vector<std::string>{"Письмо с " + std::string(kFile1000) + " отправлено успешно.\r\n"}
                         : std::vector<std::string>{"Не удалось прикрепить " + std::string(kFile1000) + " файл к письму.\r\n",
                                                    "Причина: файл изменен или заменен после записи сообщения.\r\n",
                                                    "Путь к файлу:" + PathOf(kFile1000) + "\r\n"};
        EXPECT_EQ(Pane(), expected) << r.name;
        if (r.mails == 1) {
            const auto mail = server.Mail(mails);
            ASSERT_TRUE(mail) << r.name;
            // What was sent is the file on disk, which here equals what was written.
            EXPECT_EQ(mail->attachment, r.there) << r.name;
        }
    }
    server.Stop();
    EXPECT_EQ(server.MailCount(), mails);
}

// A message whose file could not be written has no mail: the pane says its file could not be
// attached, and a later message of another terminal with the same tax number, written under the
// same name, is mailed once.
TEST_F(ReportMailTest, AMessageWhoseFileWasNotWrittenIsNeverMailed) {
    // Terminals 7 and 8 share sender tax number 1234567890 and meter 21345678 but differ in area
    // tax number. Each has its own message numbers, so both first messages are named kFile1000.
    ParseTerminalTable(
        "Терминалы VKD\r\n"
        "terminal 7 # ПС Южная # 1 SenderName # ООО Энергосбыт # SenderInn 1234567890 "
        "AreaName # ПС Южная # AreaInn 0987654321\r\n"
        "meter # Ввод 1 # type МЕРКУРИЙ id 21345678 mcode 123 kn 2 kt 10\r\n"
        "terminal 8 # ПС Северная # 1 SenderName # ООО Энергосбыт # SenderInn 1234567890 "
        "AreaName # ПС Северная # AreaInn 0987654322\r\n"
        "meter # Ввод 2 # type МЕРКУРИЙ id 21345678 mcode 124 kn 2 kt 10\r\n");
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start({}));
    g_mailServer = server.Address();
    DayProfile p;
    for (auto& r : p.records) r = {0.256f, 0.0f, 0.0f, 0.0f, 1.0f};
    // A file where the 80020 folder should be: terminal 7's message cannot be written.
    std::ofstream(dir_.path() / "макеты", std::ios::binary) << "not a folder";
    Write80020Xml(p, 5, 3, 11, 7, 0, "21345678");
    ASSERT_TRUE(WaitForReportMail(60s));
    const auto pane = Pane();
    const std::vector<std::string> unattached = {"Не удалось прикрепить " + std::string(kFile1000) + " файл к письму.\r\n",
                                                 "Путь к файлу:" + PathOf(kFile1000) + "\r\n"};
    // Lines about the folder may come first; only the last two, about the attachment, are checked.
    ASSERT_GE(pane.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(pane.end() - 2, pane.end()), unattached) << ::testing::PrintToString(pane);

    // Removing the blocking file lets terminal 8's message be written under the same name.
    fs::remove(dir_.path() / "макеты");
    Write80020Xml(p, 5, 3, 11, 8, 0, "21345678");
    ASSERT_TRUE(WaitForReportMail(60s));
    // Exactly one success line: terminal 7's unwritten message does not pick up the file that now
    // bears its name.
    EXPECT_EQ(Pane(), (std::vector<std::string>{"Письмо с " + std::string(kFile1000) + " отправлено успешно.\r\n"}));
    const auto mail = server.Mail(1);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->attachment, File(kFile1000));
    // 0987654322 is terminal 8's area tax number, so the mailed file is terminal 8's.
    EXPECT_NE(mail->attachment.find("0987654322"), std::string::npos);
    server.Stop();
    // One mail in all: terminal 8's.
    EXPECT_EQ(server.MailCount(), 1);
}

TEST_F(ReportMailTest, LineBreaksAndAngleBracketsAreRefused) {
    SmtpTestServer server(dir_.path() / "smtp");
    ASSERT_TRUE(server.Start({}));
    // The shared tail of every cause about a line break or an angle bracket.
    const std::string badChars = " содержит перевод строки, \"<\" или \">\".\r\n";
    struct Row {
        const char* name;
        std::string from, sendTo, inn, server, cause;
    } rows[] = {
        {"From with >", "a@b>", "reports@example.ru", "1234567890", server.Address(),
         "Причина: в conf_email.txt From" + badChars},
        {"SendTo with a line break", "velmora@example.ru", "x@y\r\nRCPT TO:<z@w>", "1234567890", server.Address(),
         "Причина: в conf_email.txt SendTo" + badChars},
        {"subject with <", "velmora@example.ru", "reports@example.ru", "12<34", server.Address(),
         "Причина: тема письма (ИНН отправителя)" + badChars},
        {"subject with LF", "velmora@example.ru", "reports@example.ru", "12\n34", server.Address(),
         "Причина: тема письма (ИНН отправителя)" + badChars},
        {"credentials in the server", "velmora@example.ru", "reports@example.ru", "1", "u:p@" + server.Address(),
         "Причина: в conf_email.txt ServerSMTP не имеет вида host или host:port.\r\n"},
    };
    for (const Row& r : rows) {
        g_mailFrom = r.from;
        g_mailSendTo = r.sendTo;
        g_mailServer = r.server;
        // Terminal 7 is the first row of this fixture's table, so its sender tax number becomes
        // the subject's first part.
        g_senderInns[0] = r.inn;
        ResetXmlMessageNumbers();
        fs::remove_all(dir_.path() / "макеты");
        WriteMessage();
        const auto pane = Pane();
        // Heading, cause and path: a refused setting fails like any other send.
        ASSERT_EQ(pane.size(), 3u) << r.name;
        // Only the heading is taken from SendFailureLines, because the cause line differs per row.
        EXPECT_EQ(pane[0], SendFailureLines(kFile1000, "")[0]) << r.name;
        EXPECT_EQ(pane[1], r.cause) << r.name;
    }
    server.Stop();
    // None of the refused settings let a mail through.
    EXPECT_EQ(server.MailCount(), 0);
}

// Every way a mail can fail has its own cause line; none shows what the server said to a login.
TEST(ReportMailText, FailureCauses) {
    // Fixed host, server, sender and recipient, so the cause lines can quote them.
    auto failure = [](int code, MailStep step, int replyCode = 0, std::string replyText = {}) {
        MailFailure f;
        f.code = code;
        f.step = step;
        f.replyCode = replyCode;
        f.replyText = std::move(replyText);
        f.host = "smtp.example.ru";
        f.server = "smtp.example.ru:25";
        f.from = "velmora@example.ru";
        f.sendTo = "reports@example.ru";
        return f;
    };
    // Both share CURLE_ABORTED_BY_CALLBACK; the end field alone decides between "time for the
    // whole mail ran out" and "server stopped".
    MailFailure outOfTime = failure(CURLE_ABORTED_BY_CALLBACK, MailStep::Message);
    outOfTime.end = MailEnd::OutOfTime;
    MailFailure stopped = failure(CURLE_ABORTED_BY_CALLBACK, MailStep::Sender);
    stopped.end = MailEnd::Stopped;
    // Each row pairs a libcurl code and a step, sometimes with a reply, with its text. A refused
    // login shows only the code 535, never the reply that holds the password. In the recipient
    // row, the tab and each of the two non-ASCII bytes become "?".
    struct Row {
        MailFailure failure;
        const char* cause;
    } rows[] = {
        {failure(CURLE_COULDNT_RESOLVE_HOST, MailStep::Lookup), "имя сервера smtp.example.ru не найдено"},
        {failure(CURLE_OPERATION_TIMEDOUT, MailStep::Lookup),
         "сервер не ответил вовремя (поиск имени сервера smtp.example.ru)"},
        {failure(CURLE_COULDNT_CONNECT, MailStep::Connect), "нет соединения с сервером smtp.example.ru:25"},
        {failure(CURLE_OPERATION_TIMEDOUT, MailStep::Connect),
         "сервер не ответил вовремя (соединение с сервером smtp.example.ru:25)"},
        {failure(CURLE_OPERATION_TIMEDOUT, MailStep::Greeting), "сервер не ответил вовремя (приветствие сервера)"},
        {failure(CURLE_OPERATION_TIMEDOUT, MailStep::Recipient), "сервер не ответил вовремя (ответ на RCPT TO)"},
        {failure(CURLE_OPERATION_TIMEDOUT, MailStep::Message), "сервер не ответил вовремя (передача письма)"},
        {outOfTime, "время на всё письмо истекло (передача письма)"},
        {stopped, "сервер velmora остановлен до конца отправки"},
        {failure(CURLE_PEER_FAILED_VERIFICATION, MailStep::StartTls),
         "сертификат сервера не принят (не подтверждён доверенным центром или выдан на другое имя)"},
        {failure(CURLE_SSL_CONNECT_ERROR, MailStep::StartTls), "не удалось установить TLS-соединение с сервером"},
        {failure(CURLE_USE_SSL_FAILED, MailStep::Hello, 250),
         "сервер не предлагает STARTTLS, а логин и пароль передаются только по TLS"},
        {failure(CURLE_LOGIN_DENIED, MailStep::Login, 535, "5.7.8 dmVsbW9yYQ== Pa55-secret-word"),
         "сервер не принял логин и пароль: 535"},
        {failure(CURLE_LOGIN_DENIED, MailStep::Hello), "сервер не принял логин и пароль"},
        {failure(CURLE_SEND_ERROR, MailStep::Sender, 553, "5.7.1 Sender address rejected"),
         "сервер отказал отправителю velmora@example.ru: 553 5.7.1 Sender address rejected"},
        {failure(CURLE_SEND_ERROR, MailStep::Recipient, 550, "5.1.1 No such user\tor \xD0\xBA"),
         "сервер отказал получателю reports@example.ru: 550 5.1.1 No such user?or ??"},
        {failure(CURLE_SEND_ERROR, MailStep::Data, 554, "Transaction failed"),
         "сервер не принял письмо: 554 Transaction failed"},
        {failure(CURLE_RECV_ERROR, MailStep::Message, 552, "Message too big"),
         "сервер не принял письмо: 552 Message too big"},
        {failure(CURLE_WEIRD_SERVER_REPLY, MailStep::Greeting, 554, "No service"),
         "сервер отказал (приветствие сервера): 554 No service"},
        {failure(CURLE_GOT_NOTHING, MailStep::Hello), "сервер разорвал соединение (ответ на EHLO)"},
        {failure(CURLE_RECV_ERROR, MailStep::Message), "сервер разорвал соединение (передача письма)"},
        {failure(CURLE_WEIRD_SERVER_REPLY, MailStep::Hello, 0), "непонятный ответ сервера (ответ на EHLO)"},
        {failure(CURLE_OUT_OF_MEMORY, MailStep::Sender), "ошибка почтовой библиотеки, код 27 (ответ на MAIL FROM)"},
    };
    for (const Row& r : rows) {
        const std::string line = MailFailureCause(r.failure);
        // Every cause line is "Причина: ", then the cause, then a full stop.
        EXPECT_EQ(line, "Причина: " + std::string(r.cause) + ".") << r.cause;
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    // A long reply is cut to 200 characters: 300 'x' give 200.
    EXPECT_EQ(ShownReplyText(std::string(300, 'x')).size(), 200u);

    // Each row breaks one setting, and the first row breaks none, so its cause is empty.
    struct SettingsRow {
        const char *server, *from, *sendTo;
        bool subjectSafe;
        const char* cause;
    } settings[] = {
        {"smtp.example.ru", "a@b", "c@d", true, ""},
        {"", "a@b", "c@d", true, "Причина: в conf_email.txt нет значения ServerSMTP."},
        {"u:p@host", "a@b", "c@d", true, "Причина: в conf_email.txt ServerSMTP не имеет вида host или host:port."},
        {"smtp.example.ru", "", "c@d", true, "Причина: в conf_email.txt нет значения From."},
        {"smtp.example.ru", "a@b", "", true, "Причина: в conf_email.txt нет значения SendTo."},
        {"smtp.example.ru", "a@b", "c@d", false,
         "Причина: тема письма (ИНН отправителя) содержит перевод строки, \"<\" или \">\"."},
    };
    // The parse result is passed in, so MailSettingsCause judges the server's form without parsing
    // it itself.
    for (const SettingsRow& r : settings)
        EXPECT_EQ(MailSettingsCause(r.server, ParseSmtpServer(r.server).has_value(), r.from, r.sendTo, r.subjectSafe),
                  r.cause)
            << r.server << " " << r.from << " " << r.sendTo;
}

// A real server that refuses, each refusal told with its cause; a refused login is told without
// anything the server said to it.
TEST_F(ReportMailTest, EachRefusalSaysWhatFailed) {
    // The certificate verifies, so each failure is the refusal under test and not a TLS fault.
    ASSERT_NO_FATAL_FAILURE(MakeAuthority(true));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool login;
        std::string cause;
    } rows[] = {
        {"sender refused", {"--refuse-mail", "553 5.7.1 Sender address rejected"}, false,
         "сервер отказал отправителю velmora@example.ru: 553 5.7.1 Sender address rejected"},
        {"recipient refused", {"--refuse-rcpt", "550 5.1.1 No such user"}, false,
         "сервер отказал получателю reports@example.ru: 550 5.1.1 No such user"},
        {"login refused", {"--login", "velmora", "another-password"}, true,
         "сервер не принял логин и пароль: 535"},
    };
    for (const Row& r : rows) {
        SmtpTestServer server(dir_.path() / ("smtp-" + std::to_string(&r - rows)));
        // Every row runs over TLS, so the refused login is refused by the server, not held back
        // for lack of TLS.
        auto args = TlsArgs();
        args.insert(args.end(), r.args.begin(), r.args.end());
        ASSERT_TRUE(server.Start(args)) << r.name;
        g_mailServer = server.Address();
        // Only the login row sends a login; the other rows must fail at MAIL FROM or RCPT TO.
        g_mailLogin = r.login ? "velmora" : "";
        g_mailPassword = r.login ? kPassword : "";
        ExpectFirstMessageFails(r.cause, r.name);
        server.Stop();
        EXPECT_EQ(server.MailCount(), 0) << r.name;
    }
}

// Handing a message to the mail never waits for the server: three messages against a server that
// does not greet are written and handed over before the first mail can have ended, and each
// failure is told as one set of lines, in the order of the messages.
TEST_F(ReportMailTest, MessagesGoToTheMailInTheirOrderWithoutWaiting) {
    // No greeting ever comes, so each mail runs until the bounds end it.
    SilentServer silent;
    g_mailServer = "127.0.0.1:" + std::to_string(silent.Port());
    // Bounds of seconds leave the first mail still under way after all three writes and the checks
    // below.
    SetReportMailBounds(2s, 4s);
    DayProfile p;
    for (auto& r : p.records) r = {0.256f, 0.0f, 0.0f, 0.0f, 1.0f};
    // Three messages of one day: numbers 1000, 1001 and 1002.
    for (int i = 0; i < 3; ++i) Write80020Xml(p, 5, 3, 11, 7, 0, "21345678");
    // A zero wait fails while mail is still queued, which shows that the writes did not wait for
    // the server.
    EXPECT_FALSE(WaitForReportMail(0ms));
    for (int n : {1000, 1001, 1002})
        EXPECT_FALSE(File("80020_1234567890_20110305_" + std::to_string(n) + ".xml").empty()) << n;
    ASSERT_TRUE(WaitForReportMail(60s));
    std::vector<std::string> expected;
    for (int n : {1000, 1001, 1002})
        for (const auto& line : SendFailureLines("80020_1234567890_20110305_" + std::to_string(n) + ".xml",
                                                 "сервер не ответил вовремя (приветствие сервера)"))
            expected.push_back(line);
    // Three sets of three lines, in the order of the messages.
    EXPECT_EQ(Pane(), expected);
}

// At shut-down the mail under way gets no more than the bound, no further mail begins, and every
// message not mailed is named with its file's path on the console; a message handed over after
// that is named at once.
TEST_F(ReportMailTest, StopNamesEveryMessageNotMailed) {
    SilentServer silent;
    g_mailServer = "127.0.0.1:" + std::to_string(silent.Port());
    // Bounds far beyond the 300 ms deadline, so only StopReportMail's deadline can end the first
    // mail.
    SetReportMailBounds(20s, 30s);
    // Mail not sent at shut-down is told on the console, that is, stderr.
    testing::internal::CaptureStderr();
    DayProfile p;
    for (auto& r : p.records) r = {0.256f, 0.0f, 0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 3; ++i) Write80020Xml(p, 5, 3, 11, 7, 0, "21345678");
    const auto started = std::chrono::steady_clock::now();
    // Gives the mail under way until the deadline, then returns. The two queued mails are never
    // started.
    StopReportMail(started + 300ms);
    const auto spent = std::chrono::steady_clock::now() - started;
    // A fourth message, number 1003, handed over after the stop, is named at once.
    Write80020Xml(p, 5, 3, 11, 7, 0, "21345678");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_LT(spent, 5s);
    std::string expected;
    // One console line per message not mailed, 1000 to 1003, in order.
    for (int n : {1000, 1001, 1002, 1003})
        expected += "Письмо не отправлено: сервер остановлен. Путь к файлу для ручной отправки:" +
                    PathOf("80020_1234567890_20110305_" + std::to_string(n) + ".xml") + "\n";
    EXPECT_EQ(console, expected);
    // After the stop the mail is no longer running.
    EXPECT_FALSE(ReportMailRunning());
}
