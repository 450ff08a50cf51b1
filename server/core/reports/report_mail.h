#pragma once
// Each 80020 message goes out at once as the attachment of one e-mail over SMTP; every outcome is
// told on the log pane. The exchange runs under the link lock, so it is bounded in time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The mail library's global set-up: once, before any thread of the server starts.
void InitReportMail();

// Mails the file of the 80020 folder with the subject "<senderInn>_<messageNumber>".
void SendReportMail(std::string_view fileName, std::string_view senderInn, int messageNumber);

struct SmtpServer {
    std::string host;
    int port = 25;
};
// conf_email.txt's ServerSMTP: "host" or "host:port"; no value for anything else (no user,
// path or blank can ride along into the mail library's address).
std::optional<SmtpServer> ParseSmtpServer(std::string_view text);
// A text that may stand in an address or a header: no CR, LF, "<" or ">".
bool IsSafeMailText(std::string_view text);
std::string ReportMailSubject(std::string_view senderInn, int messageNumber);

// The bounds of one exchange: 10 s to connect, 30 s in all. Tests shorten them.
void SetReportMailBounds(std::chrono::milliseconds connect, std::chrono::milliseconds total);
void ResetReportMail();
