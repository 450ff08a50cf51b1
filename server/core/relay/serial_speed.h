#pragma once
// Line speeds outside the standard termios table, through the kernel's arbitrary-rate interface
// (termios2 with BOTHER). Kept apart from <termios.h>, whose structure the kernel's headers redefine.
#include <optional>

// Sets both directions of the open port fd to baud bits per second. False when the driver does not
// take the rate (it refuses the call, or holds a rate more than 2% off afterwards, as a UART would
// fall back to another); the port's speed is then as it was.
bool SetArbitrarySpeed(int fd, int baud);

// The output speed the driver holds for fd, in bits per second; empty when it cannot be read.
std::optional<int> LineSpeed(int fd);
