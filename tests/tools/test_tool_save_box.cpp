// The box of a failed save at close, as the user sees it: each tool that writes Config.ini runs as a
// process on a private X server, in a folder on a full disk; its window is closed as a window
// manager's close box closes it. The real box must come up while the window is still there and stay
// until it is dismissed; only then does the program end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "file_faults.h"
#include "pty_pair.h"
#include "tests/support/x_display.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

struct SavingTool {
    const char* name;  // the program, and the box's title
    const char* built;
    const char* title;  // its window's
};

const SavingTool kSavingTools[] = {
    {"kv19conf", KV19CONF_BIN, "Конфигуратор KV19-GSM V1.09"},
    {"vkdconf", VKDCONF_BIN, "Конфигуратор VKD V2.03"},
};

}  // namespace

TEST(ToolSaveBox, AFailedSaveAtCloseIsToldByABoxThatStaysUntilDismissed) {
    ScratchDir scratch;
    XDisplay x;
    if (!x.Ok()) GTEST_SKIP() << "no Xvfb";
    for (const SavingTool& tool : kSavingTools) {
        SCOPED_TRACE(tool.name);
        // The program in a folder of its own on a disk with room for it and nothing more.
        const auto size = std::filesystem::file_size(tool.built) + 256 * 1024;
        SmallDisk disk(scratch.path() / tool.name, size);
        if (!disk.Ok()) GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
        const auto program = disk.Path() / tool.name;
        std::filesystem::copy_file(tool.built, program);
        // kv19conf takes its port when shown: a cable with nobody at its end.
        PtyPair cable;
        ASSERT_TRUE(cable.Ok());
        const std::string ini = "[Link]\r\nCOM=51\r\n";
        std::ofstream(disk.Path() / "Config.ini", std::ios::binary) << ini;
        ASSERT_TRUE(disk.Fill());

        XProgram run(x, program.string(), scratch.path().string(), {"COM51=" + cable.SlavePath()});
        ASSERT_TRUE(run.Started());

        const unsigned long window = x.WaitShown(tool.title, 20s);
        ASSERT_NE(window, 0u) << "the window did not come up";
        x.Close(window);
        const unsigned long box = x.WaitShown(tool.name, 20s);
        EXPECT_NE(box, 0u) << "no box came up";
        std::this_thread::sleep_for(2s);
        const bool boxStays = box != 0 && x.Shown(tool.name).size() == 1;
        const bool windowStays = x.Shown(tool.title).size() == 1;
        std::cout << tool.name << ": 2 s after the close the box is " << (boxStays ? "on screen" : "gone")
                  << ", the window " << (windowStays ? "on screen" : "gone") << "\n";
        EXPECT_TRUE(boxStays);
        EXPECT_TRUE(windowStays) << "the box must be told while the window is still there";
        if (windowStays) {
            EXPECT_TRUE(x.StandsAbove(box, window)) << "the box under the window";
        }
        if (const char* shots = std::getenv("VELMORA_SCREENSHOTS"))
            x.Screenshot(std::string(shots) + "/" + tool.name + "-save-box.png");
        EXPECT_EQ(run.WaitEnd(0ms), -1) << "the program ended with its box open";

        // Dismissed: the program ends by itself, and the file is as it was.
        if (box != 0) x.Close(box);
        const int status = run.WaitEnd(20s);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(x.Shown(tool.title).empty());
        EXPECT_EQ(ReadFileBytes(disk.Path() / "Config.ini"), ini);
    }
}
