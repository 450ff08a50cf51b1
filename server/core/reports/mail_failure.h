#pragma once
// Why a report mail was not sent, as one log-pane line in the operator's language. The line never
// holds a credential: no login, no password, and nothing the server said while they were asked for.
#include <string>
#include <string_view>

// How far one SMTP exchange had come.
enum class MailStep { Lookup, Connect, Greeting, Hello, StartTls, Login, Sender, Recipient, Data, Message };

// How the exchange ended.
enum class MailEnd {
    Failed,     // the mail library's result in `code`
    OutOfTime,  // the bound of the whole mail ran out
    Stopped,    // the server stops
};

struct MailFailure {
    MailEnd end = MailEnd::Failed;
    int code = 0;  // the mail library's result (a CURLcode)
    MailStep step = MailStep::Lookup;
    // The server's last answer within the step; 0 when it gave none.
    int replyCode = 0;
    std::string replyText;
    std::string host, server, from, sendTo;
};

// "Причина: ..." of a failed exchange.
std::string MailFailureCause(const MailFailure& failure);
// A text that may stand in an address or a header: no CR, LF, "<" or ">".
bool IsSafeMailText(std::string_view text);
// "Причина: ..." of settings that keep a mail from being tried; empty when they serve.
std::string MailSettingsCause(std::string_view server, bool serverParses, std::string_view from,
                              std::string_view sendTo, bool subjectSafe);
// A server's answer as the pane may show it: printable ASCII, at most 200 characters.
std::string ShownReplyText(std::string_view text);
