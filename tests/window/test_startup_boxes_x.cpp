// velmora's start-up boxes as the user sees them: velmora runs as a process on a private X server
// with no window manager, as the run command starts it without a desktop. Its boxes must stay on
// screen, above the window shown after them, until dismissed; a stop signal still ends it with them
// open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x_display.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

// A TCP port nobody holds now.
int FreeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

}  // namespace

TEST(StartUpBoxes, StayAboveTheWindowUntilDismissedAndAStopSignalStillEndsVelmora) {
    ScratchDir scratch;
    XDisplay x;
    if (!x.Ok()) GTEST_SKIP() << "no Xvfb";
    const std::string folder = scratch.path().string();
    std::filesystem::copy_file(VELMORA_EXAMPLES_DIR "/conf_adr.txt", scratch.path() / "conf_adr.txt");
    // No database; ComSetup.txt and conf_email.txt missing, each told by a box.
    scratch.Write("conf.txt", "AcceptPollMs 0\r\nMode NoSQL\r\nReportDir ./\r\nODBC # none #\r\nTerminalPort " +
                                  std::to_string(FreeTcpPort()) +
                                  "\r\nComPort 1\r\nRelayPort 0\r\nRelayTo Client\r\nWrite80020 No\r\n");
    XProgram run(x, VELMORA_BIN, folder);
    ASSERT_TRUE(run.Started());

    // No tray without a desktop: the window is shown at the end of start-up.
    const unsigned long window = x.WaitShown("Мониторинг VKD", 30s);
    EXPECT_NE(window, 0u) << "the window did not come up";
    std::this_thread::sleep_for(2s);
    const std::vector<unsigned long> boxes = x.Shown("velmora");
    std::cout << "2 s after the window came up: " << boxes.size() << " boxes on screen";
    for (unsigned long box : boxes) std::cout << (x.StandsAbove(box, window) ? ", above" : ", under") << " the window";
    std::cout << "\n";
    EXPECT_EQ(boxes.size(), 2u);
    for (unsigned long box : boxes) EXPECT_TRUE(x.StandsAbove(box, window)) << "a box under the window";
    if (const char* shots = std::getenv("VELMORA_SCREENSHOTS"))
        x.Screenshot(std::string(shots) + "/velmora-start-up-boxes.png");

    // The top one dismissed (each box is modal, so the one shown last takes the input): the other
    // stays, and velmora runs on.
    if (!boxes.empty())
        x.Close(*std::max_element(boxes.begin(), boxes.end(),
                                  [&](unsigned long a, unsigned long b) { return x.StandsAbove(b, a); }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(x.Shown("velmora").size(), 1u);
    EXPECT_EQ(run.WaitEnd(0ms), -1);

    // A stop signal with a box open ends velmora as its close box does.
    kill(run.Pid(), SIGTERM);
    const int status = run.WaitEnd(20s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
