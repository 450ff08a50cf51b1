#pragma once
// The tools' serial port at the settings they never change: 19200 baud 8N1, no flow control,
// 4096-byte buffers each way. An operation on a closed port opens it first; number 0 asks the
// user with "Select Port". Received bytes are announced on the UI thread with the count waiting.
// Port n is the device of the "COM n" rule (platform/com_port_path.h).
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

class QSocketNotifier;

class ToolPort : public QObject {
    Q_OBJECT
public:
    static constexpr int kBufferSize = 4096;
    static constexpr int kBaud = 19200;

    explicit ToolPort(QObject* parent = nullptr);
    ~ToolPort() override;

    void SetNumber(int n) { number_ = n; }
    int Number() const { return number_; }

    // Opens with the current number (asking for one when it is 0). A failure is reported through
    // ShowToolMessage and leaves the port closed.
    bool Open();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The device the current number names.
    QString DevicePath() const;

    // Free room in the output buffer; opens a closed port first (0 when that fails).
    int OutFree();
    // Queues one byte for sending; opens a closed port first. False when the port cannot be
    // opened or the buffer is full. The queue goes to the line as soon as the event loop runs
    // (a frame leaves in one piece); a line error then closes the port and is reported.
    bool PutByte(std::uint8_t byte);
    // Queues as many of the bytes as there is room for and sends them in one go; opens a closed port
    // first. The count queued, or -1 on a port error.
    int PutBytes(const std::uint8_t* data, int n);
    // Puts every queued byte on the wire and waits until the driver has sent it (a bounded wait
    // that handles no events). A line error closes the port and is reported.
    void Drain();
    // Drain for every open port of the program: what a pause or a blocking wait does first.
    static void DrainAll();
    // Since when nothing has gone out on the line, as far as the last Drain could tell.
    std::chrono::steady_clock::time_point QuietSince() const { return quietSince_; }

    // Bytes received and not yet taken, and the next of them (-1 when none).
    int InCount() const { return static_cast<int>(in_.size()); }
    int GetByte();
    // The next count bytes received (fewer when fewer wait), as a data-available event hands them on.
    std::vector<std::uint8_t> TakeBytes(int count);

signals:
    // The port has been opened (by Open or by a first use).
    void Opened();
    // After each arrival, with the count of bytes waiting; handled on the UI thread.
    void DataAvailable(int count);

private:
    void OnReadable();
    void OnWritable();
    bool Flush();
    void Fail(const QString& what, int err);

    int number_ = 0;
    int fd_ = -1;
    QSocketNotifier* readNotifier_ = nullptr;
    QSocketNotifier* writeNotifier_ = nullptr;
    std::deque<std::uint8_t> in_;
    std::deque<std::uint8_t> out_;
    QTimer flushSoon_;
    std::chrono::steady_clock::time_point quietSince_{};
};

// Sets the number a Config.ini text gives (COM, COMVIRT) and opens the port. A text that is no
// number is reported as the window framework reports it, and the port is left as it was.
bool OpenPortNumbered(ToolPort& port, const QString& numberText);
