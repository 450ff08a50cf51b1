// The transparent channel's messages in the window: a delivery that finds no relay client raises
// "Client not respond", and a terminal that keeps sending cannot stack such boxes up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "window_fixture.h"

TEST_F(WindowTest, ClientNotRespondNeverStacks) {
    Start();
    sockaddr_in server{};
    socklen_t len = sizeof server;
    ASSERT_EQ(getsockname(g_terminalSocket.load(), reinterpret_cast<sockaddr*>(&server), &len), 0);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Ipv4("127.0.0.2", 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    // Terminal 5 of the example table announces itself, then sends transparent data three times.
    const std::vector<uint8_t> frames{5, 0, 0, 5, 0, 1, 0,  6, 0, 1, 5, 0, 0, 0x61, 0x62,
                                      6, 0, 2, 5, 0, 0, 0x63, 0x64, 6, 0, 3, 5, 0, 0, 0x65, 0x66};
    ASSERT_EQ(send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
    // A last ping: once its echo is back, every frame before it has been handled.
    const std::vector<uint8_t> ping{5, 0, 0, 5, 0, 1, 0};
    ASSERT_EQ(send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    const timeval bound{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::vector<uint8_t> echoes(14);
    std::size_t got = 0;
    for (ssize_t n; got < echoes.size() && (n = recv(fd, echoes.data() + got, echoes.size() - got, 0)) > 0;)
        got += static_cast<std::size_t>(n);
    ASSERT_EQ(got, echoes.size());
    QApplication::processEvents();
    EXPECT_EQ(BoxTexts(), QStringList{"Client not respond"});
    close(fd);
}
