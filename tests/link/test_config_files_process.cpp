// velmora as a process with a folder where one of its configuration files goes: it starts and runs
// (before, the library's exception ended it at once with status 134).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/velmora_process.h"
#include "tests/test_support.h"

extern char** environ;

// The four files whose absence leaves the ports as configured: velmora comes up listening on its
// terminal port and ends by itself when asked to.
TEST(ConfigFilesProcess, AFolderInPlaceOfAConfigurationFileLeavesVelmoraRunning) {
    for (const char* name : {"conf_adr.txt", "conf_email.txt", "ComSetup.txt", "UDP_con.txt"}) {
        SCOPED_TRACE(name);
        VelmoraSetup setup = ExampleSetup();
        // The file is written, then a folder takes its place just before velmora starts.
        setup.launcher = {"/bin/sh", "-c", std::string("rm -f ") + name + " && mkdir " + name + " && exec \"$0\""};
        VelmoraProcess velmora;
        ASSERT_TRUE(velmora.Start(setup)) << velmora.Error();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(std::filesystem::is_directory(velmora.Folder() / name));
        EXPECT_TRUE(velmora.Stop());
        EXPECT_EQ(velmora.ExitStatus(), 0);
        EXPECT_EQ(ReadFileBytes(velmora.Folder() / "stderr.txt").find("terminate called"), std::string::npos);
    }
}

// Without conf.txt every setting is at its initial value (database mode, relay to COM, port 65500),
// so the test waits for the process to stay up rather than for a port.
TEST(ConfigFilesProcess, AFolderInPlaceOfConfTxtLeavesVelmoraRunning) {
    ScratchDir dir;
    for (const char* name : {"conf_adr.txt", "conf_email.txt", "ComSetup.txt"})
        std::filesystem::copy_file(std::filesystem::path(VELMORA_EXAMPLES_DIR) / name, dir.path() / name);
    std::filesystem::create_directory(dir.path() / "conf.txt");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v(*e);
        if (!v.starts_with("QT_QPA_PLATFORM=") && !v.starts_with("XDG_RUNTIME_DIR=")) env.push_back(v);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = VELMORA_BIN;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 60 && ended == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(pid, &status, WNOHANG);
    }
    EXPECT_EQ(ended, 0) << "ended with status " << status << ": " << ReadFileBytes(dir.path() / "stderr.txt");
    if (ended == 0) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 200 && ended == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended = waitpid(pid, &status, WNOHANG);
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "conf.txt"));
    EXPECT_EQ(ReadFileBytes(dir.path() / "stderr.txt").find("terminate called"), std::string::npos);
}
