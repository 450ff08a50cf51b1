#pragma once
// The mail beside the link: handing a message over never waits. One mail thread sends the messages
// in the order they came, each as SendReportMail does, while the terminals' frames go on.
#include <chrono>
#include <string>

void QueueReportMail(std::string fileName, std::string senderInn, int messageNumber);

// Shut-down, first step: no further mail begins.
void HoldReportMail();
// Shut-down, last step before the traffic log closes: the mail under way is given until `deadline`
// and then cut short; every message not mailed is named with its file's path in log.txt and on the
// console (the file stays for sending by hand). A message handed over later is named at once.
void StopReportMail(std::chrono::steady_clock::time_point deadline);
// The mail thread has not ended (a process must not exit under it).
bool ReportMailRunning();

// Tests: waits until every message handed over is done; false when `bound` ran out first.
bool WaitForReportMail(std::chrono::milliseconds bound);
// Tests: the mail under way is cut short, the thread ended and the queue forgotten.
void ResetReportMailQueue();
