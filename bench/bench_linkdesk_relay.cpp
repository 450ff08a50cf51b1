// linkdesk's relay between the modem port and the relay port (COMVIRT), beside a plain copy between the
// same pseudo-terminals: the latency one byte gains on its way, and the throughput of a long stream.
// Then the hang-up: the time from "Разъединить" to the modem's "OK" after "ATH", against the simulated
// modem of the tests with a 1 s escape guard time.
// Runs offscreen: QT_QPA_PLATFORM=offscreen build/bin/bench_linkdesk_relay
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modem_sim.h"
#include "pty_pair.h"
#include "tools/common/event_wait.h"
#include "wait_for.h"
#include "tools/linkdesk/link_window.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double medianUs = 0, p99Us = 0, mbPerS = 0, backMbPerS = 0;
    std::size_t lost = 0;
};

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Reads from fd until text has come (or 2 s passed).
bool Expect(int fd, const std::string& text) {
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (got.find(text) == std::string::npos && Clock::now() < end) {
        if (!WaitReadable(fd, 10)) continue;
        char buf[256];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    }
    return got.find(text) != std::string::npos;
}

void WriteAll(int fd, const uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, data + done, n - done);
        if (w > 0) done += static_cast<std::size_t>(w);
        else WaitReadable(-1, 0), usleep(50);
    }
}

void Drain(int fd) {
    uint8_t buf[4096];
    while (WaitReadable(fd, 20))
        if (read(fd, buf, sizeof buf) <= 0) break;
}

// One byte in at `in`, out at `out`: the time between, over many bytes.
void MeasureLatency(int in, int out, Figures& f) {
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        const auto t0 = Clock::now();
        WriteAll(in, &b, 1);
        uint8_t got = 0;
        while (!WaitReadable(out, 1000) || read(out, &got, 1) != 1) {}
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    f.medianUs = us[us.size() / 2];
    f.p99Us = us[us.size() * 99 / 100];
}

// n bytes written at `in` as fast as they go, read at `out`; MB/s over the whole run.
double MeasureThroughput(int in, int out, std::size_t n, std::size_t& lost) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    std::size_t received = 0;
    bool inOrder = true;
    const auto t0 = Clock::now();
    std::thread writer([&] { WriteAll(in, data.data(), n); });
    uint8_t buf[4096];
    while (received < n && WaitReadable(out, 500)) {
        const ssize_t r = read(out, buf, sizeof buf);
        for (ssize_t i = 0; i < r; ++i, ++received)
            if (received < n && buf[i] != data[received]) inOrder = false;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    lost = n - std::min(received, n) + (inOrder ? 0 : n);
    return static_cast<double>(received) / s / 1e6;
}

// The best of three rounds of each figure, so a busy machine disturbs the comparison less.
void MeasureBoth(int remote, int local, Figures& f) {
    f = Figures{1e9, 1e9, 0, 0, 0};
    for (int round = 0; round < 3; ++round) {
        Figures r;
        MeasureLatency(remote, local, r);
        std::size_t lost = 0, lostBack = 0;
        r.mbPerS = MeasureThroughput(remote, local, 4 << 20, lost);
        r.backMbPerS = MeasureThroughput(local, remote, 4 << 20, lostBack);
        f.medianUs = std::min(f.medianUs, r.medianUs);
        f.p99Us = std::min(f.p99Us, r.p99Us);
        f.mbPerS = std::max(f.mbPerS, r.mbPerS);
        f.backMbPerS = std::max(f.backMbPerS, r.backMbPerS);
        f.lost += lost + lostBack;
    }
}

void Raw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

void Print(const char* name, const Figures& f) {
    std::printf("%-26s latency median %7.1f us  p99 %7.1f us  modem->relay %7.2f MB/s  relay->modem %7.2f MB/s  lost %zu\n",
                name, f.medianUs, f.p99Us, f.mbPerS, f.backMbPerS, f.lost);
}

// One call hung up: from "Разъединить" to the modem's "OK" after "ATH", in seconds (-1 on failure).
// busy: the local program sends up to the click, so the line is not quiet before "+++".
double MeasureHangUp(const std::filesystem::path& dir, int answerMs, bool busy) {
    PtyPair modemPty, relayPty;
    if (!modemPty.Ok() || !relayPty.Ok()) return -1;
    modemPty.BindCom(10);
    relayPty.BindCom(11);
    std::ofstream(dir / "Hangup.ini") << "[Link]\r\nCOM=10\r\nCOMVIRT=11\r\n[PHONE]\r\nPH00=+79001234567 bench\r\n";
    ModemSim modem(modemPty, 1000, answerMs);
    LinkWindow window(QString::fromStdString((dir / "Hangup.ini").string()));
    window.ConnectVkd();
    window.DialOrHangUp();
    if (!WaitUntil([&] { return window.Machine().relayOn(); }, 10000)) return -1;
    PauseMs(1500);
    if (busy) {
        relayPty.Write({'x'});
        if (!WaitFor([&] { return !modem.CallData().empty(); }, 2000)) return -1;
    }
    const auto clicked = ModemSim::Clock::now();
    window.DialOrHangUp();
    const auto answered = [&] {
        const auto log = modem.CommandLog();
        return !log.empty() && log.back().text == "ATH" && modem.LastAnswer() > log.back().last;
    };
    if (!WaitFor(answered, 10000)) return -1;
    return std::chrono::duration<double>(modem.LastAnswer() - clicked).count();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    PtyPair modem, relay;
    if (!modem.Ok() || !relay.Ok()) return 1;
    modem.BindCom(8);
    relay.BindCom(9);
    const auto dir = std::filesystem::temp_directory_path() / ("bench-linkdesk-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Config.ini") << "[Link]\r\nCOM=8\r\nCOMVIRT=9\r\n[PHONE]\r\nPH00=+79001234567 bench\r\n";

    Figures viaLinkdesk;
    bool dialled = false;
    {
        LinkWindow window(QString::fromStdString((dir / "Config.ini").string()));
        // The far ends: the modem answers the dial, then both sides measure while the window relays.
        std::thread far([&] {
            const int m = modem.Master(), r = relay.Master();
            dialled = Expect(m, "AT+CSNS=4\r\n") && (WriteAll(m, (const uint8_t*)"\r\nOK\r\n", 6), true) &&
                      Expect(m, "AT+CBST=71,0,0\r\n") && (WriteAll(m, (const uint8_t*)"\r\nOK\r\n", 6), true) &&
                      Expect(m, "\r\n");
            if (dialled) {
                const std::string up = "\r\nCONNECT 9600\r\n";
                WriteAll(m, reinterpret_cast<const uint8_t*>(up.data()), up.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                Drain(r);
                MeasureBoth(m, r, viaLinkdesk);
            }
            QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
        });
        QTimer::singleShot(0, &window, [&] {
            window.ConnectVkd();
            window.DialOrHangUp();
        });
        app.exec();
        far.join();
        modem.ReadAll();
    }
    if (!dialled) {
        std::fprintf(stderr, "the dial did not complete\n");
        return 1;
    }

    // The same cables with a plain copy loop in place of linkdesk.
    Figures direct;
    {
        const int ms = open(modem.SlavePath().c_str(), O_RDWR | O_NOCTTY), rs = open(relay.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        Raw(ms);
        Raw(rs);
        std::atomic<bool> stop{false};
        std::thread copy([&] {
            uint8_t buf[4096];
            while (!stop) {
                pollfd p[2] = {{ms, POLLIN, 0}, {rs, POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                for (int i = 0; i < 2; ++i)
                    if (p[i].revents & POLLIN) {
                        const ssize_t n = read(p[i].fd, buf, sizeof buf);
                        if (n > 0) WriteAll(i == 0 ? rs : ms, buf, static_cast<std::size_t>(n));
                    }
            }
        });
        MeasureBoth(modem.Master(), relay.Master(), direct);
        stop = true;
        copy.join();
        close(ms);
        close(rs);
    }
    struct HangUpCase {
        const char* name;
        int answerMs;
        bool busy;
    };
    std::vector<std::pair<const HangUpCase*, double>> hangUps;
    static const HangUpCase kHangUps[] = {
        {"quiet call, answer 0 ms", 0, false},
        {"quiet call, answer 100 ms", 100, false},
        {"data up to the click, answer 0 ms", 0, true},
    };
    for (const HangUpCase& c : kHangUps) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            const double s = MeasureHangUp(dir, c.answerMs, c.busy);
            if (s < 0) {
                std::fprintf(stderr, "the hang-up did not complete (%s)\n", c.name);
                return 1;
            }
            best = std::min(best, s);
        }
        hangUps.push_back({&c, best});
    }
    std::filesystem::remove_all(dir);
    Print("direct copy", direct);
    Print("linkdesk relay", viaLinkdesk);
    std::printf("added latency (median) %.1f us; throughput ratio modem->relay %.2f, relay->modem %.2f\n",
                viaLinkdesk.medianUs - direct.medianUs, direct.mbPerS / viaLinkdesk.mbPerS,
                direct.backMbPerS / viaLinkdesk.backMbPerS);
    std::printf("hang-up against a modem with a 1 s guard time, \"Разъединить\" to its OK after ATH (best of 3):\n");
    for (const auto& [c, s] : hangUps) std::printf("  %-34s %.3f s\n", c->name, s);
    return 0;
}
