// The mail beside the link, velmora as a process: another terminal's ping-to-echo while the SMTP
// server holds its greeting and 10 messages wait for the mail, beside the same figures with no mail.
// Loopback only; every wait is bounded.
//
//   bench_mail [pings per run, default 60]
//
// Exits 1 when the median with mail waiting is more than twice the quiet median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/apply_schema.h"
#include "tests/reports/smtp_test_server.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;

namespace {

constexpr int kMessages = 10;
// The server pauses 110 ms after every frame of a connection.
constexpr auto kPingSpacing = 150ms;

const char* const kTable =
    "Список терминалов\r\n"
    "terminal 5 # ПС Северная # 1\r\n"
    "SenderName # ООО Энергосбыт # SenderInn 7810123456\r\n"
    "AreaName # ПС Северная # AreaInn 7810654321\r\n"
    "meter # Ввод 1 # type СЕТ4ТМ-03 id 45 mcode 781012345601101 kn 1 kt 1\r\n"
    "terminal 300 # ПС Южная # 0\r\n"
    "SenderName # ООО Энергосбыт # SenderInn 7810123456\r\n"
    "AreaName # ПС Южная # AreaInn 7810987654\r\n";

struct Figures {
    double median = 0, p95 = 0, max = 0;
    int lost = 0;
};

Figures Summarise(std::vector<double> ms, int lost) {
    Figures f;
    f.lost = lost;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    f.max = ms.back();
    return f;
}

std::unique_ptr<SimTerminal> Tied(uint16_t port, uint16_t number) {
    SimConfig config;
    config.terminal = number;
    config.serverPort = port;
    auto sim = std::make_unique<SimTerminal>(config);
    if (!sim->Connect()) return nullptr;
    sim->SendPing(0x00, 0x07);
    if (!sim->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, 10s)) return nullptr;
    return sim;
}

// One run: velmora with mailing on to `smtpAddress` (empty: mailing off); terminal 5 sends
// `profiles` day profiles, then terminal 300 pings `pings` times.
bool Run(const std::filesystem::path& folder, const std::string& smtpAddress, int profiles, int pings,
         Figures& out, int& messagesWritten) {
    std::filesystem::create_directories(folder);
    VelmoraProcess server(folder);
    VelmoraSetup setup;
    setup.terminalTable = kTable;
    setup.sqlMode = true;
    setup.odbcText = CreateSqliteDatabase(folder / "readings.db");
    setup.write80020 = true;
    setup.mailSettings = smtpAddress.empty()
                             ? std::string("SentEmail No\r\nFrom velmora@example.ru\r\nSendTo reports@example.ru\r\n")
                             : "SentEmail Yes\r\nFrom velmora@example.ru\r\nLogin\r\nPassword\r\nServerSMTP " +
                                   smtpAddress + "\r\nSendTo reports@example.ru\r\n";
    if (!server.Start(setup)) {
        std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
        return false;
    }
    auto north = Tied(server.Port(), 5);
    auto south = Tied(server.Port(), 300);
    if (!north || !south) {
        std::fprintf(stderr, "terminals did not connect\n");
        return false;
    }
    SimMeterAnswers answers;
    answers.AddMeter(PlausibleSimMeter(0, "45", {1, 3, 24}));
    for (int d = 1; d <= profiles; ++d) answers.SendProfile(*north, "45", {static_cast<uint8_t>(d), 3, 24});
    // Terminal 5's ping comes back once its profiles are handled, the messages written.
    north->ClearReceived();
    north->SendPing(0x00, 0x09);
    north->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, 60s);
    messagesWritten = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder / "макеты", ec)) {
        (void)e;
        ++messagesWritten;
    }

    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < pings; ++i) {
        south->ClearReceived();
        const auto sent = std::chrono::steady_clock::now();
        south->SendPing(0x00, 0x08);
        if (south->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, 60s))
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        else
            ++lost;
        std::this_thread::sleep_for(kPingSpacing);
    }
    out = Summarise(ms, lost);
    north.reset();
    south.reset();
    server.Stop(30s);
    return true;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-44s median %7.2f ms  p95 %7.2f ms  max %7.2f ms  lost %d\n", name, f.median, f.p95, f.max, f.lost);
}

}  // namespace

int main(int argc, char** argv) {
    const int pings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    char name[] = "/tmp/velmora-bench-mail-XXXXXX";
    if (!mkdtemp(name)) return 2;
    const std::filesystem::path folder = name;

    Figures quiet, mail;
    int written = 0;
    bool ok = Run(folder / "quiet", "", 0, pings, quiet, written);
    smtp_test::SmtpTestServer smtp(folder / "smtp");
    // The greeting is held through the whole run: the first mail waits for it, the others queue.
    ok = ok && smtp.Start({"--hold-greeting", (folder / "never").string()});
    const auto started = std::chrono::steady_clock::now();
    ok = ok && Run(folder / "mail", smtp.Address(), kMessages, pings, mail, written);
    const double runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    smtp.Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!ok) return 2;

    std::printf("ping-to-echo of terminal 300, %d pings a run, %lld ms apart\n", pings,
                static_cast<long long>(kPingSpacing.count()));
    Print("quiet (mailing off, no profiles)", quiet);
    Print("SMTP greeting held, 10 messages waiting", mail);
    std::printf("messages written before the pings: %d of %d; run with mail %.1f s (stop included)\n", written,
                kMessages, runSeconds);
    const bool met = mail.lost == 0 && quiet.lost == 0 && mail.median <= 2 * quiet.median && written == kMessages;
    std::printf("target (median within 2x the quiet median, nothing lost): %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
