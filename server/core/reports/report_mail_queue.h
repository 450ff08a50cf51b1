#pragma once
// The mail beside the link: handing a message over never waits. One mail thread sends the messages
// in the order they came, each as SendReportMail does, while the terminals' frames go on.
#include <chrono>
#include <string>

#include "server/core/reports/report_mail.h"

// `written`: what the message's file held when it was written; only that file is ever sent.
void QueueReportMail(std::string fileName, std::string senderInn, int messageNumber, WrittenFile written);

// Shut-down, first step: no further mail begins.
void HoldReportMail();
// Shut-down, last step before the traffic log closes: the mail under way is given until shortly
// before `deadline` and then cut short, so that it has ended by then; every message not mailed is named with its file's path in log.txt and on the
// console (the file stays for sending by hand). A message handed over later is named at once.
void StopReportMail(std::chrono::steady_clock::time_point deadline);
// The mail thread has not ended (a process must not exit under it).
bool ReportMailRunning();

// Tests: waits until every message handed over is done; false when `bound` ran out first.
bool WaitForReportMail(std::chrono::milliseconds bound);
// Tests: the mail under way is cut short, the thread ended and the queue forgotten.
void ResetReportMailQueue();
