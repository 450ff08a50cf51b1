#pragma once
// The Ethernet channel check: three bytes 16 16 00 from local UDP port 65000 to port 65001 of
// HOST; the terminal answers with its number. The listener runs for the program's life.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QUdpSocket;

inline constexpr std::uint16_t kUdpListenPort = 65000;
inline constexpr std::uint16_t kUdpProbePort = 65001;

std::vector<std::uint8_t> TerminalUdpProbe();
// "Терминал № <...> исправен при работе по каналу UDP" for an answer; no value for anything else.
std::optional<std::string> UdpAnswerLine(std::span<const std::uint8_t> datagram);

class UdpChannelCheck : public QObject {
    Q_OBJECT
public:
    // listenPort 0 takes any free port (tests).
    UdpChannelCheck(QString host, std::uint16_t listenPort, std::uint16_t probePort, QObject* parent = nullptr);

    bool Listening() const { return listening_; }
    std::uint16_t LocalPort() const;
    // Sends the probe; false with the reason when it cannot.
    bool Probe(QString* error);

signals:
    void Line(const QString& line);

private:
    void OnReadyRead();
    bool Resolve(QString* error);

    QString host_;
    std::uint16_t listenPort_;
    std::uint16_t probePort_;
    QUdpSocket* socket_;
    bool listening_ = false;
    QList<QHostAddress> hostAddresses_;
};
