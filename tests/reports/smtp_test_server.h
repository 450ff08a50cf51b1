/*
 * Runs the mail tests' SMTP server as a child process and reads back what it saw. Start spawns the
 * Python script with the folder as its first argument plus any extra flags, then polls for a
 * "port" file in that folder. It fails if the child exits first or 15 s pass. Results are read
 * only from files in the folder: mail-<n> directories completed by a "done" file, auth.txt,
 * quit.txt and connections.txt. Stop, also run by the destructor, sends SIGTERM and reaps the
 * child. Copying is deleted so one pid is reaped by one object only.
 */
#pragma once
// A real SMTP server for the mail tests: smtp_server.py (aiosmtpd) on a free port of 127.0.0.1,
// run by the system's Python, and a throwaway certificate authority made with openssl.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

// Handed to posix_spawn so the server inherits the test's environment.
extern char** environ;

namespace smtp_test {

// What the server took of one message.
struct ReceivedMail {
    // Each field is the text of the like-named file in the message's mail-<n> folder.
    std::string envelopeFrom, envelopeTo, subject, from, to, messageId, tls, login, attachments, attachmentName, attachment, raw;
};

// ca.crt, server.crt and server.key in `folder`; false when openssl failed.
inline bool MakeTestAuthority(const std::filesystem::path& folder) {
    // Both paths are wrapped in single quotes for the shell, so neither may contain a single
    // quote.
    const std::string command = "bash '" + std::string(VELMORA_REPORTS_SCRIPTS) + "/make_test_ca.sh' '" +
                                folder.string() + "'";
    // Any non-zero wait status, including a failed shell, counts as failure.
    return std::system(command.c_str()) == 0;
}

class SmtpTestServer {
public:
    explicit SmtpTestServer(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }
    ~SmtpTestServer() { Stop(); }
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    // Extra arguments: "--tls", cert, key; "--login", user, password; "--auth-in-clear"; "--silent-quit".
    bool Start(const std::vector<std::string>& extra) {
        // The interpreter is given as an absolute path because posix_spawn, unlike posix_spawnp,
        // does not search PATH.
        std::vector<std::string> args = {"/usr/bin/python3", std::string(VELMORA_REPORTS_SCRIPTS) + "/smtp_server.py",
                                         folder_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers point into `args`, which stays alive until Start returns, past the spawn
        // call.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            const std::string port = ReadFileBytes(folder_ / "port");
            // An empty read means the port is not written yet; std::stoi throws if the text is not
            // a number.
            if (!port.empty()) {
                port_ = std::stoi(port);
                return true;
            }
            int status = 0;
            // A child that exited before writing its port is reaped here, and pid_ is reset so
            // Stop does not signal a reused pid.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On timeout pid_ stays set, so Stop or the destructor still terminates and reaps the
        // child.
        return false;
    }
    void Stop() {
        // Makes Stop harmless when never started, after a failed Start, or when called twice.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Message n (from 1) once complete, waiting at most `bound`.
    std::optional<ReceivedMail> Mail(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto dir = folder_ / ("mail-" + std::to_string(n));
        const auto end = std::chrono::steady_clock::now() + bound;
        // Waiting for "done" keeps the files below from being read while the message is still
        // being written.
        while (!std::filesystem::exists(dir / "done")) {
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ReceivedMail m;
        m.envelopeFrom = ReadFileBytes(dir / "envelope_from");
        m.envelopeTo = ReadFileBytes(dir / "envelope_to");
        m.subject = ReadFileBytes(dir / "subject");
        m.from = ReadFileBytes(dir / "from");
        m.to = ReadFileBytes(dir / "to");
        m.messageId = ReadFileBytes(dir / "message_id");
        m.tls = ReadFileBytes(dir / "tls");
        m.login = ReadFileBytes(dir / "login");
        m.attachments = ReadFileBytes(dir / "attachments");
        m.attachmentName = ReadFileBytes(dir / "attachment_name");
        m.attachment = ReadFileBytes(dir / "attachment");
        m.raw = ReadFileBytes(dir / "raw");
        return m;
    }
    // How many messages have arrived, and every AUTH attempt the server saw.
    int MailCount() const {
        int n = 0;
        while (std::filesystem::exists(folder_ / ("mail-" + std::to_string(n + 1)))) ++n;
        return n;
    }
    std::string AuthAttempts() const { return ReadFileBytes(folder_ / "auth.txt"); }
    int QuitCount() const {
        const std::string text = ReadFileBytes(folder_ / "quit.txt");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // Waits until `n` clients have come and gone.
    bool WaitForClosedConnections(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::string text = ReadFileBytes(folder_ / "connections.txt");
            int closed = 0;
            // Each occurrence of "closed" counts once; a file with two such lines gives 2.
            for (std::size_t at = 0; (at = text.find("closed", at)) != std::string::npos; ++at) ++closed;
            if (closed >= n) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace smtp_test
