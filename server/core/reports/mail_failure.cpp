/*
 * Turns a failed SMTP exchange, or mail settings that rule out an attempt, into one Russian
 * "Причина: ..." line for the log pane. Cause tries these in order: a stop, the whole-mail time
 * bound, the library codes that need no server reply, any 4xx or 5xx reply (through Refusal), and
 * then the remaining library codes. StepText names the step wherever a message needs it. Server
 * text passes through ShownReplyText, and at the login step only the reply code is shown.
 */
#include "server/core/reports/mail_failure.h"

#include <curl/curl.h>

namespace {

// Counted in kept characters after the printable filter; trailing spaces are trimmed afterwards,
// so a result can be shorter.
constexpr std::size_t kMaxShownReply = 200;

std::string StepText(const MailFailure& f) {
    switch (f.step) {
        case MailStep::Lookup: return "поиск имени сервера " + f.host;
        case MailStep::Connect: return "соединение с сервером " + f.server;
        case MailStep::Greeting: return "приветствие сервера";
        case MailStep::Hello: return "ответ на EHLO";
        case MailStep::StartTls: return "переход на TLS (STARTTLS)";
        case MailStep::Login: return "вход на сервер (AUTH)";
        case MailStep::Sender: return "ответ на MAIL FROM";
        case MailStep::Recipient: return "ответ на RCPT TO";
        case MailStep::Data: return "ответ на DATA";
        case MailStep::Message: return "передача письма";
    }
    // Reached only for a value outside the enumerators; the messages that embed it then show empty
    // parentheses.
    return {};
}

std::string Reply(const MailFailure& f) {
    // What a server says to a login may repeat it, so only the code is shown there.
    if (f.step == MailStep::Login) return std::to_string(f.replyCode);
    const std::string text = ShownReplyText(f.replyText);
    return std::to_string(f.replyCode) + (text.empty() ? "" : " " + text);
}

// A refusal: the server answered the step with a 4xx or 5xx code.
std::string Refusal(const MailFailure& f) {
    switch (f.step) {
        case MailStep::Sender: return "сервер отказал отправителю " + f.from + ": " + Reply(f);
        case MailStep::Recipient: return "сервер отказал получателю " + f.sendTo + ": " + Reply(f);
        case MailStep::Data:
        case MailStep::Message: return "сервер не принял письмо: " + Reply(f);
        case MailStep::Login: return "сервер не принял логин и пароль: " + Reply(f);
        case MailStep::StartTls: return "сервер отказал в переходе на TLS: " + Reply(f);
        // Lookup, Connect, Greeting and Hello come here and are named through StepText, for
        // example "сервер отказал (ответ на EHLO): 550 ...".
        default: return "сервер отказал (" + StepText(f) + "): " + Reply(f);
    }
}

std::string Cause(const MailFailure& f) {
    // A stop or an expired bound outranks the library code and any reply, because the exchange was
    // cut off rather than answered.
    if (f.end == MailEnd::Stopped) return "сервер velmora остановлен до конца отправки";
    if (f.end == MailEnd::OutOfTime) return "время на всё письмо истекло (" + StepText(f) + ")";
    switch (f.code) {
        case CURLE_COULDNT_RESOLVE_HOST: return "имя сервера " + f.host + " не найдено";
        case CURLE_COULDNT_CONNECT: return "нет соединения с сервером " + f.server;
        case CURLE_OPERATION_TIMEDOUT: return "сервер не ответил вовремя (" + StepText(f) + ")";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return "сертификат сервера не принят (не подтверждён доверенным центром или выдан на другое имя)";
        case CURLE_SSL_CONNECT_ERROR: return "не удалось установить TLS-соединение с сервером";
        case CURLE_USE_SSL_FAILED:
            return "сервер не предлагает STARTTLS, а логин и пароль передаются только по TLS";
        case CURLE_LOGIN_DENIED:
            // With a reply of 400 or more, Refusal's Login case shows only the code, for example
            // 535; without one, a plain line is used.
            return f.replyCode >= 400 ? Refusal(f) : "сервер не принял логин и пароль";
        default: break;
    }
    // For codes not matched above, a server refusal outranks the transport code, so a 550 to RCPT
    // TO reads as a refused recipient.
    if (f.replyCode >= 400) return Refusal(f);
    switch (f.code) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: return "сервер разорвал соединение (" + StepText(f) + ")";
        case CURLE_WEIRD_SERVER_REPLY: return "непонятный ответ сервера (" + StepText(f) + ")";
        case CURLE_READ_ERROR: return "файл письма не прочитан";
        default: return "ошибка почтовой библиотеки, код " + std::to_string(f.code) + " (" + StepText(f) + ")";
    }
}

}  // namespace

std::string ShownReplyText(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == kMaxShownReply) break;
        const auto u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string MailFailureCause(const MailFailure& failure) { return "Причина: " + Cause(failure) + "."; }

// CR or LF would end an SMTP command line early. An empty text passes.
bool IsSafeMailText(std::string_view text) { return text.find_first_of("\r\n<>") == std::string_view::npos; }

std::string MailSettingsCause(std::string_view server, bool serverParses, std::string_view from,
                              std::string_view sendTo, bool subjectSafe) {
    // The values are not shown: ServerSMTP may hold a login ("user:password@host"), which is refused.
    auto line = [](std::string_view what) { return "Причина: " + std::string(what) + "."; };
    // The first failing check is the only reason reported, so ServerSMTP problems hide From and
    // SendTo ones; an empty result means every check passed.
    if (server.empty()) return line("в conf_email.txt нет значения ServerSMTP");
    if (!serverParses) return line("в conf_email.txt ServerSMTP не имеет вида host или host:port");
    if (from.empty()) return line("в conf_email.txt нет значения From");
    if (sendTo.empty()) return line("в conf_email.txt нет значения SendTo");
    if (!IsSafeMailText(from)) return line("в conf_email.txt From содержит перевод строки, \"<\" или \">\"");
    if (!IsSafeMailText(sendTo)) return line("в conf_email.txt SendTo содержит перевод строки, \"<\" или \">\"");
    if (!subjectSafe) return line("тема письма (ИНН отправителя) содержит перевод строки, \"<\" или \">\"");
    return {};
}
