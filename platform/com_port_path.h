#pragma once
#include <string>
#include <vector>

// "COM n": the device named by the environment variable COM<n> when it is set
// (COM3=/dev/ttyUSB0), else /dev/ttyS<n-1>. Empty for n < 1.
std::string ComPortDevicePath(int n);

// The port numbers 1..maxPort whose device exists.
std::vector<int> ListComPorts(int maxPort = 256);
