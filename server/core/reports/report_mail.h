#pragma once
// One 80020 message as the attachment of one e-mail over SMTP; every outcome is told on the log
// pane, a failure with its cause. The mail queue sends them one by one beside the link; each
// exchange is bounded in time, so a stalled server holds up only the mails after it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The mail library's global set-up: once, before any thread of the server starts.
void InitReportMail();

// What a message's file held when it was written. Names are reused (numbering starts again at every
// start, and terminals may share a tax number), so a mail sends its file only while it still holds this.
struct WrittenFile {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const WrittenFile&) const = default;
};
WrittenFile WrittenFileOf(std::string_view bytes);

// Mails the file of the 80020 folder with the subject "<senderInn>_<messageNumber>"; true when the
// server took it. With `written`, a file that no longer holds what was written is not sent, and the
// pane says why. The message's pane lines stand together.
bool SendReportMail(std::string_view fileName, std::string_view senderInn, int messageNumber,
                    std::optional<WrittenFile> written = std::nullopt);
// The pane's lines of a message whose file could not be attached (never written, or no longer what
// was written: `cause` then says so).
void TellUnattachedReport(std::string_view fileName, std::string_view cause = {});
// Ends the exchange under way within a second, and every later one at once, until called with false.
void CutReportMailShort(bool cut);

struct SmtpServer {
    std::string host;
    int port = 25;
};
// conf_email.txt's ServerSMTP: "host" or "host:port"; no value for anything else (no user,
// path or blank can ride along into the mail library's address).
std::optional<SmtpServer> ParseSmtpServer(std::string_view text);
std::string ReportMailSubject(std::string_view senderInn, int messageNumber);

// The bounds of one exchange: 10 s to connect (name lookup and greeting included) and for each
// answer, 30 s in all with the goodbye. Tests shorten them.
void SetReportMailBounds(std::chrono::milliseconds connect, std::chrono::milliseconds total);
void ResetReportMail();
