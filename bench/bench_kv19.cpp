// kv19conf's meter-table upload (17 pages) against the simulated KV19 terminal on a
// pseudo-terminal: the turnaround from an answer's last byte to the next request's first byte
// with a terminal that answers at once, and the whole upload with a terminal that paces its
// bytes at 19200 baud, beside the wire time of the bytes exchanged.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kv19_sim.h"
#include "pty_pair.h"
#include "tools/common/tool_port.h"
#include "tools/kv19conf/kv19_commands.h"
#include "tools/kv19conf/kv19_exchange.h"
#include "tools/kv19conf/meter_table.h"

namespace {

constexpr int kCom = 61;

void FullTable() {
    std::string text;
    for (int n = 1; n <= 254; ++n) text += std::to_string(n) + ",Meter" + std::to_string(n) + ",1,1,1,1,0\r\n";
    ImportMeterTable(text);
}

struct Run {
    double seconds = 0;
    std::size_t bytes = 0;
    std::vector<double> turnarounds;
    int lines = 0;
};

Run Upload(bool pace, int repeats) {
    PtyPair pty;
    pty.BindCom(kCom);
    Kv19Sim sim;
    ToolPort port;
    port.SetNumber(kCom);
    if (!port.Open()) std::exit(1);
    int lines = 0;
    Kv19Exchange x(port, [&](const std::string& l) {
        ++lines;
        if (l.rfind("Ошибка", 0) == 0 || l == "Нет ответа") std::fprintf(stderr, "%s\n", l.c_str());
    });
    QObject::connect(&port, &ToolPort::DataAvailable, &x, &Kv19Exchange::OnDataAvailable);
    Kv19Ui ui{.text = {}, .setText = {}, .log = [&](const std::string&) { ++lines; }, .message = {}};
    Run run;
    {
        Kv19SimThread thread(sim, pty.Master(), pace);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < repeats; ++i) UploadMeterTable(x, ui);
        run.seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
        run.turnarounds = thread.TurnaroundsUs();
        run.bytes = thread.BytesExchanged();
    }
    run.lines = lines;
    return run;
}

// The floor any tool meets on this machine: one byte out through the pseudo-terminal and one
// byte back from a bare thread that echoes it, timed from the terminal's side.
std::vector<double> EchoRoundTripsUs(int count) {
    PtyPair pty;
    const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::uint8_t b;
        while (!stop) {
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && read(slave, &b, 1) == 1) [[maybe_unused]] auto w = write(slave, &b, 1);
        }
    });
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t b = 0x16;
        const auto start = std::chrono::steady_clock::now();
        [[maybe_unused]] auto w = write(pty.Master(), &b, 1);
        pollfd p{pty.Master(), POLLIN, 0};
        std::uint8_t back;
        while (poll(&p, 1, 100) <= 0 || read(pty.Master(), &back, 1) != 1) {
        }
        trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    echo.join();
    close(slave);
    return trips;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    FullTable();

    const int repeats = 30;
    const Run fast = Upload(false, repeats);
    std::printf("upload of 17 pages x %d, terminal answering at once: %.1f ms per upload\n", repeats,
                fast.seconds * 1000 / repeats);
    std::printf("  turnaround answer end -> next request: median %.1f us, p99 %.1f us (%zu requests)\n",
                Percentile(fast.turnarounds, 0.5), Percentile(fast.turnarounds, 0.99), fast.turnarounds.size());

    const auto echo = EchoRoundTripsUs(500);
    std::printf("  floor: pseudo-terminal round trip to a bare echo thread: median %.1f us, p99 %.1f us\n",
                Percentile(echo, 0.5), Percentile(echo, 0.99));

    const Run paced = Upload(true, 1);
    const double wire = static_cast<double>(paced.bytes) * 10.0 / 19200.0;
    std::printf("upload of 17 pages, terminal paced at 19200 baud: %.3f s, wire time of %zu bytes %.3f s, ratio %.3f\n",
                paced.seconds, paced.bytes, wire, paced.seconds / wire);
    return 0;
}
