// velmora as a process with a folder or a FIFO where one of its configuration files goes: it starts,
// runs and ends when asked to (before, a folder ended it at once with status 134, and a FIFO held it
// in open() for good: no port, SIGTERM unheard).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

// What takes a configuration file's place: a folder, or a FIFO nobody writes into.
const struct {
    const char* kind;
    const char* make;
} kInPlaceOfAFile[] = {{"folder", "mkdir"}, {"FIFO", "mkfifo"}};

// The four files whose absence leaves the ports as configured: velmora comes up listening on its
// terminal port and ends by itself when asked to. A FIFO UDP_con.txt is no file: TCP mode, as set up.
TEST(ConfigFilesProcess, AFolderOrAFifoInPlaceOfAConfigurationFileLeavesVelmoraRunning) {
    for (const auto& in : kInPlaceOfAFile) {
        for (const char* name : {"conf_adr.txt", "conf_email.txt", "ComSetup.txt", "UDP_con.txt"}) {
            SCOPED_TRACE(std::string(in.kind) + " " + name);
            VelmoraSetup setup = ExampleSetup();
            // The file is written, then the other thing takes its place just before velmora starts.
            setup.launcher = {"/bin/sh", "-c",
                              std::string("rm -f ") + name + " && " + in.make + " " + name + " && exec \"$0\""};
            VelmoraProcess velmora;
            ASSERT_TRUE(velmora.Start(setup)) << velmora.Error();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(std::filesystem::status(velmora.Folder() / name).type() ==
                        (in.make == std::string("mkdir") ? std::filesystem::file_type::directory
                                                         : std::filesystem::file_type::fifo));
            EXPECT_TRUE(velmora.Stop());
            EXPECT_EQ(velmora.ExitStatus(), 0);
            EXPECT_EQ(ReadFileBytes(velmora.Folder() / "stderr.txt").find("terminate called"), std::string::npos);
        }
    }
}

// Without conf.txt every setting is at its initial value (database mode, relay to COM, port 65500),
// so the test waits for the process to stay up rather than for a port, then for SIGTERM to end it.
TEST(ConfigFilesProcess, AFolderOrAFifoInPlaceOfConfTxtLeavesVelmoraRunning) {
    for (const auto& in : kInPlaceOfAFile) {
        SCOPED_TRACE(in.kind);
        ScratchDir dir;
        for (const char* name : {"conf_adr.txt", "conf_email.txt", "ComSetup.txt"})
            std::filesystem::copy_file(std::filesystem::path(VELMORA_EXAMPLES_DIR) / name, dir.path() / name);
        const auto conf = dir.path() / "conf.txt";
        if (in.make == std::string("mkdir")) std::filesystem::create_directory(conf);
        else ASSERT_EQ(mkfifo(conf.c_str(), 0644), 0);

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
            EXPECT_EQ(ended, pid) << "SIGTERM did not end it within 10 s";
            if (ended == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        EXPECT_EQ(std::filesystem::symlink_status(conf).type(), in.make == std::string("mkdir")
                                                                    ? std::filesystem::file_type::directory
                                                                    : std::filesystem::file_type::fifo);
        EXPECT_EQ(ReadFileBytes(dir.path() / "stderr.txt").find("terminate called"), std::string::npos);
    }
}
