/*
 * Maps COM port numbers to Linux device paths, with a per-port environment override, and lists the
 * numbers whose device exists.
 */
#include "platform/com_port_path.h"

#include <cstdlib>
#include <sys/stat.h>

std::string ComPortDevicePath(int n) {
    if (n < 1) return {};
    const std::string var = "COM" + std::to_string(n);
    if (const char* dev = std::getenv(var.c_str()); dev && *dev) return dev;
    // COM1 maps to /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::vector<int> ListComPorts(int maxPort) {
    std::vector<int> ports;
    for (int n = 1; n <= maxPort; ++n) {
        struct stat st {};
        if (stat(ComPortDevicePath(n).c_str(), &st) == 0) ports.push_back(n);
    }
    return ports;
}
