// vkd-sim: one or many VKD terminals that announce themselves to a server,
// ping it periodically and print every frame they receive; with --answer they also answer the
// server's meter requests with plausible readings of whatever meter it asks for.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"

namespace {

// Command-line settings, with the same server and bind defaults as SimConfig. Each --terminal adds
// one number, and pingInterval and duration are seconds, with fractions allowed.
struct Options {
    std::string serverHost = "127.0.0.1";
    uint16_t serverPort = 65500;
    std::string bindAddress = "127.0.0.2";
    uint16_t bindPort = 0;
    bool udp = false;
    bool answer = false;
    std::vector<uint16_t> terminals;
    double pingInterval = 60;
    uint8_t inputs = 0;
    double duration = 0;  // 0: until a signal
};

// Printed to stderr for any option ParseOptions rejects, after which main exits with status 2.
void Usage()
{
    std::fprintf(stderr,
                 "usage: vkd-sim --terminal N [--terminal N ...] [--server HOST:PORT] [--bind ADDR[:PORT]]\n"
                 "               [--udp] [--answer] [--ping-interval SECONDS] [--inputs MASK] [--duration SECONDS]\n"
                 "defaults: --server 127.0.0.1:65500 --bind 127.0.0.2 --ping-interval 60 --inputs 0;\n"
                 "--answer: answer meter requests (new and old form), RS485 and meter clock requests with\n"
                 "          plausible readings;\n"
                 "runs until SIGINT or SIGTERM unless --duration is given.\n");
}

// Base 0 accepts decimal, 0x hex and leading-0 octal; e.g. "0x1F" gives 31 for --inputs. errno is
// cleared first so an out-of-range value shows up as ERANGE. Trailing text or a value above max is
// refused.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && errno == 0 && out <= max;
}

// Refuses empty text, trailing characters, infinities, NaN and negative values. 0 passes here, and
// --ping-interval rejects it separately.
bool ParseSeconds(const std::string& text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(out) && out >= 0;
}

// "HOST:PORT", or "HOST" alone when a port is optional.
bool SplitHostPort(const std::string& text, bool portRequired, std::string& host, uint16_t& port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        return !portRequired && !host.empty();
    }
    unsigned long value = 0;
    if (!ParseNumber(text.substr(colon + 1), 65535, value)) return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(value);
    return !host.empty();
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    // --udp and --answer take no value. Every other option consumes the following argument, and a
    // missing one fails the whole parse.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--udp") {
            o.udp = true;
            continue;
        }
        if (arg == "--answer") {
            o.answer = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        unsigned long number = 0;
        if (arg == "--server") {
            if (!SplitHostPort(value, true, o.serverHost, o.serverPort)) return false;
        } else if (arg == "--bind") {
            if (!SplitHostPort(value, false, o.bindAddress, o.bindPort)) return false;
        } else if (arg == "--terminal") {
            if (!ParseNumber(value, 65535, number)) return false;
            o.terminals.push_back(static_cast<uint16_t>(number));
        } else if (arg == "--ping-interval") {
            // A zero interval is refused, while --duration 0 is allowed and means running until a
            // signal.
            if (!ParseSeconds(value, o.pingInterval) || o.pingInterval <= 0) return false;
        } else if (arg == "--inputs") {
            if (!ParseNumber(value, 255, number)) return false;
            o.inputs = static_cast<uint8_t>(number);
        } else if (arg == "--duration") {
            if (!ParseSeconds(value, o.duration)) return false;
        } else {
            return false;
        }
    }
    // Repeated --terminal options accumulate, and at least one is required.
    return !o.terminals.empty();
}

std::string TimeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds since the epoch, modulo 1000, give the fraction of the local wall-clock
    // second, e.g. 14:03:07.042.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
}

// Responders run on each terminal's own receive thread, so this lock keeps the lines of several
// terminals whole and apart.
std::mutex g_printLock;

void PrintFrame(uint16_t terminal, const SimFrame& frame)
{
    std::lock_guard lock(g_printLock);
    std::printf("%s terminal %u received %s%s\n", TimeStamp().c_str(), static_cast<unsigned>(terminal),
                ToHex(frame.raw).c_str(), frame.wellFormed ? "" : " (malformed)");
    std::fflush(stdout);
}

void PrintAnswer(uint16_t terminal, const SimReply& reply)
{
    std::lock_guard lock(g_printLock);
    std::printf("%s terminal %u answered 0x%02X with %zu data bytes\n", TimeStamp().c_str(),
                static_cast<unsigned>(terminal), static_cast<unsigned>(reply.cmd), reply.data.size());
    std::fflush(stdout);
}

void PrintNote(uint16_t terminal, const std::string& text)
{
    std::lock_guard lock(g_printLock);
    std::fprintf(stderr, "%s terminal %u %s\n", TimeStamp().c_str(), static_cast<unsigned>(terminal), text.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        Usage();
        return 2;
    }

    // Signals are taken by sigtimedwait below; blocked before any thread starts so none of them gets one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<SimTerminal>> terminals;
    // Each terminal number gets its own SimTerminal, socket and receive thread; all share the
    // server and bind settings.
    for (uint16_t number : options.terminals) {
        SimConfig config;
        config.terminal = number;
        config.transport = options.udp ? SimTransport::Udp : SimTransport::Tcp;
        config.bindAddress = options.bindAddress;
        config.bindPort = options.bindPort;
        config.serverAddress = options.serverHost;
        config.serverPort = options.serverPort;
        auto terminal = std::make_unique<SimTerminal>(config);
        SimMeterAnswers answers;
        answers.AnswerAnyMeter(true);
        // Every received frame is printed. The answer function comes from answers only with
        // --answer; otherwise it is an empty Responder, which the lambda tests before calling.
        terminal->SetResponder([number, answer = options.answer ? answers.Responder() : SimTerminal::Responder()](
                                   const SimFrame& frame) -> std::optional<SimReply> {
            PrintFrame(number, frame);
            if (!answer) return std::nullopt;
            auto reply = answer(frame);
            if (reply) PrintAnswer(number, *reply);
            return reply;
        });
        // A terminal that cannot connect is reported and dropped, while the others still run.
        if (!terminal->Connect()) {
            PrintNote(number, "cannot start: " + terminal->LastError());
            continue;
        }
        PrintNote(number, "started on port " + std::to_string(terminal->LocalPort()));
        // The announcement is a ping with data 0 followed by an inputs frame carrying --inputs. A
        // failure is reported, but the terminal is kept.
        if (!terminal->SendPing(0) || !terminal->SendInputs(options.inputs))
            PrintNote(number, "cannot announce: " + terminal->LastError());
        terminals.push_back(std::move(terminal));
    }
    // Exits with status 1 when no terminal could start.
    if (terminals.empty()) return 1;

    using Clock = std::chrono::steady_clock;
    // Fractional seconds are converted to the steady clock's units; e.g. 0.5 becomes 500 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.pingInterval));
    // With no duration the end is the largest time point, so only a signal stops the loop.
    const auto end = options.duration > 0
                         ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.duration))
                         : Clock::time_point::max();
    auto nextPing = Clock::now() + interval;
    // Lets each terminal's closing be reported once rather than at every ping.
    std::vector<bool> reportedClosed(terminals.size(), false);

    for (;;) {
        const auto now = Clock::now();
        if (now >= end) break;
        // Sleeps until whichever comes first, the next ping or the end.
        const auto wait = std::min(nextPing, end) - now;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        // The nanoseconds are split into whole seconds and a remainder; e.g. 1.5 s becomes {1,
        // 500000000}.
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // Returns the signal number when SIGINT or SIGTERM arrives, and -1 when the timeout
        // passes.
        const int signal = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signal > 0) break;
        // A return before the ping is due goes back to the top, which ends the loop once end is
        // reached.
        if (Clock::now() < nextPing) continue;
        // Advancing from the previous due time, not from now, keeps pings on a fixed schedule
        // however long the sends take.
        nextPing += interval;
        for (std::size_t i = 0; i < terminals.size(); ++i) {
            SimTerminal& t = *terminals[i];
            // A terminal counts as closed once its receive thread has ended, for TCP when the
            // server closes the connection.
            if (t.IsConnected()) {
                if (!t.SendPing(0)) PrintNote(t.Config().terminal, "cannot ping: " + t.LastError());
            } else if (!reportedClosed[i]) {
                reportedClosed[i] = true;
                PrintNote(t.Config().terminal, "connection closed by the server");
            }
        }
    }
    // Close stops and joins each receive thread before the terminals are destroyed.
    for (auto& t : terminals) t->Close();
    return 0;
}
