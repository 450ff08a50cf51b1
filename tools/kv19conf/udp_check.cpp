/*
 * Sends a fixed three-byte probe to the host over UDP and turns matching answers into log lines.
 * The constructor binds the listening socket once and stores the host only when it is a literal
 * address. Probe resolves the host again before each send. OnReadyRead accepts datagrams only from
 * the addresses of the last resolution, so for a host name, answers that arrive before the first
 * Probe are dropped. UdpAnswerLine does the byte check and the formatting, and needs no socket.
 */
#include "tools/kv19conf/udp_check.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "platform/text_codec.h"

std::vector<std::uint8_t> TerminalUdpProbe() { return {0x16, 0x16, 0x00}; }

std::optional<std::string> UdpAnswerLine(std::span<const std::uint8_t> datagram) {
    // Accepts 3..500 bytes that start with the probe's own three bytes; the terminal number is at
    // most the next 15 bytes, so a 25-byte datagram gives bytes 3..17.
    if (datagram.size() > 500 || datagram.size() < 3) return std::nullopt;
    if (datagram[0] != 0x16 || datagram[1] != 0x16 || datagram[2] != 0x00) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(15, datagram.size() - 3);
    const std::string number(reinterpret_cast<const char*>(datagram.data()) + 3, n);
    return "Терминал № <" + Cp1251ToUtf8(number) + "> исправен при работе по каналу UDP";
}

UdpChannelCheck::UdpChannelCheck(QString host, std::uint16_t listenPort, std::uint16_t probePort, QObject* parent)
    : QObject(parent), host_(std::move(host)), listenPort_(listenPort), probePort_(probePort),
      socket_(new QUdpSocket(this)) {
    // A failed bind is kept in listening_, and Probe then refuses to send, since no answer could
    // be received.
    listening_ = socket_->bind(QHostAddress::AnyIPv4, listenPort_);
    connect(socket_, &QUdpSocket::readyRead, this, &UdpChannelCheck::OnReadyRead);
    QHostAddress literal;
    // A name rather than a literal address leaves hostAddresses_ empty until Resolve runs.
    if (literal.setAddress(host_)) hostAddresses_ = {literal};
}

std::uint16_t UdpChannelCheck::LocalPort() const { return socket_->localPort(); }

bool UdpChannelCheck::Resolve(QString* error) {
    QHostAddress literal;
    if (literal.setAddress(host_)) {
        hostAddresses_ = {literal};
        return true;
    }
    // QHostInfo::fromName blocks until the lookup ends.
    const QHostInfo info = QHostInfo::fromName(host_);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        if (error) *error = QStringLiteral("Host not found: %1").arg(host_);
        return false;
    }
    hostAddresses_ = info.addresses();
    return true;
}

bool UdpChannelCheck::Probe(QString* error) {
    if (!listening_) {
        if (error)
            *error = QStringLiteral("UDP-порт %1 занят другой программой: контроль канала Ethernet невозможен")
                         .arg(listenPort_);
        return false;
    }
    if (!Resolve(error)) return false;
    const auto probe = TerminalUdpProbe();
    const QByteArray bytes(reinterpret_cast<const char*>(probe.data()), static_cast<qsizetype>(probe.size()));
    // Only the first IPv4 address is used: a failed or short write returns its error without
    // trying later addresses, and a list with no IPv4 address at all ends in "Host not found".
    for (const QHostAddress& a : hostAddresses_) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
        if (socket_->writeDatagram(bytes, a, probePort_) == bytes.size()) return true;
        if (error) *error = socket_->errorString();
        return false;
    }
    if (error) *error = QStringLiteral("Host not found: %1").arg(host_);
    return false;
}

void UdpChannelCheck::OnReadyRead() {
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram(65536);
        // Only HOST answers the check; anyone else on the network could claim a working channel.
        QHostAddress sender = d.senderAddress();
        // An IPv4-mapped IPv6 sender is turned back into IPv4, so it compares equal to the IPv4
        // addresses in hostAddresses_.
        if (bool ok = false; sender.protocol() == QAbstractSocket::IPv6Protocol) {
            const QHostAddress v4(sender.toIPv4Address(&ok));
            if (ok) sender = v4;
        }
        if (!hostAddresses_.contains(sender)) continue;
        const QByteArray data = d.data();
        const auto line = UdpAnswerLine(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                                  static_cast<std::size_t>(data.size())));
        if (line) emit Line(QString::fromStdString(*line));
    }
}
