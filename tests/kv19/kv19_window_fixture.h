#pragma once
// A kv19conf window in a scratch folder, its port on a pseudo-terminal served by a simulated
// KV19 terminal on the same event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>

#include "kv19_sim.h"
#include "pty_pair.h"
#include "tests/test_support.h"
#include "tools/common/event_wait.h"
#include "tools/common/log_list.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"
#include "tools/kv19conf/kv19_exchange.h"
#include "tools/kv19conf/main_form.h"
#include "tools/kv19conf/meter_table.h"

inline constexpr int kTestCom = 51;

class Kv19WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetKv19Exchange();
        ResetMeterTable();
        ASSERT_TRUE(pty.Ok());
        pty.BindCom(kTestCom);
        options.configIni = (dir / "Config.ini").string();
        options.dataDir = dir.string() + "/";
        options.udpListenPort = 0;
        options.udpProbePort = 9;
        WriteFile("Config.ini", "[Link]\r\nCOM=" + std::to_string(kTestCom) + "\r\nHOST=127.0.0.1\r\n");
        SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                            .saveFileName = [this] { return fileAnswer; },
                            .openFileName = [this] { return fileAnswer; },
                            .selectPort = [] { return std::optional<int>(); }});
    }
    void TearDown() override {
        simLoop.reset();
        form.reset();
        SetToolDialogHooks({});
        ResetKv19Exchange();
        ResetMeterTable();
    }

    // Creates, shows and activates the window, which opens its port.
    TForm1& Start(bool activate = true) {
        form = std::make_unique<TForm1>(options);
        simLoop = std::make_unique<Kv19SimOnLoop>(sim, pty.Master());
        form->Exchange().SetReplyTimeoutMs(timeoutMs);
        form->show();
        if (activate) Activate(*form);
        return *form;
    }
    static void Activate(QWidget& w) {
        w.activateWindow();
        QApplication::setActiveWindow(&w);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&w, 2000));
        ProcessPendingEvents();
    }
    void SetTimeout(int ms) { form->Exchange().SetReplyTimeoutMs(ms); }
    // Lets the line settle: everything sent has been answered or dropped.
    void Settle(int ms = 30) { PauseMs(ms); }

    QStringList Log() const { return form->Log()->Lines(); }
    QStringList LogSince(int from) const { return Log().mid(from); }
    void WriteFile(const std::string& name, const std::string& bytes) const { scratch.Write(name, bytes); }
    std::string ReadFile(const std::string& name) const { return ReadFileBytes(dir / name); }
    void SetEdit(LinkField f, const QString& text) { form->Edit(f)->setText(text); }
    QString EditText(LinkField f) const { return form->Edit(f)->text(); }

    PtyPair pty;
    Kv19Sim sim;
    ScratchDir scratch;
    std::filesystem::path dir = scratch.path();
    Kv19Options options;
    // Requests that must fail wait less; the others get the terminal's full second, so a busy
    // machine does not turn an answer into a time-out.
    int timeoutMs = Kv19Exchange::kReplyTimeoutMs;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<Kv19SimOnLoop> simLoop;
    QStringList messages;
    QString fileAnswer;
};
