#include "server/core/reports/report_mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "server/core/config/mail_settings.h"
#include "server/core/logs/screen_log.h"
#include "server/core/reports/mail_failure.h"
#include "server/core/reports/report_files.h"

namespace {

constexpr std::chrono::milliseconds kConnectBound{10000};
constexpr std::chrono::milliseconds kTotalBound{30000};
std::atomic<long> g_connectBoundMs{kConnectBound.count()};
std::atomic<long> g_totalBoundMs{kTotalBound.count()};

// The recipient's display name in the To header.
constexpr std::string_view kRecipientName = "80020";

bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// RFC 5322 date in English whatever the process locale.
std::string MailDate() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const long offset = t.tm_gmtoff / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return buf;
}

// A header text outside ASCII goes as an RFC 2047 encoded word.
std::string HeaderText(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "=?UTF-8?B?";
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? alphabet[v & 63] : '=';
    }
    return out + "?=";
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "<unique id@the sender's domain>".
std::string MessageId(std::string_view from) {
    static std::atomic<unsigned> sequence{0};
    static const unsigned long long processTag = [] {
        std::random_device random;
        return (static_cast<unsigned long long>(random()) << 32) ^ random();
    }();
    const auto at = from.rfind('@');
    const std::string_view domain = at == std::string_view::npos || at + 1 == from.size() ? "localhost"
                                                                                          : from.substr(at + 1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char id[96];
    std::snprintf(id, sizeof id, "%llx.%llx.%x",
                  static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                  processTag, sequence++);
    return "<" + std::string(id) + "@" + std::string(domain) + ">";
}

// How far the exchange came and what the server last said, seen in its protocol lines. Those lines
// hold the login: only the command's first word is looked at, and no answer within the login is kept.
struct Exchange {
    MailStep step = MailStep::Lookup;
    bool replied = false;
    int replyCode = 0;
    std::string replyText;
    // The goodbye follows a refusal too: it leaves the step and answer that failed as they are.
    bool quitSent = false;
    bool quitAnswered = false;
    std::chrono::steady_clock::time_point deadline;
};

MailStep StepOfCommand(std::string_view line, MailStep current) {
    const std::string_view word = line.substr(0, line.find_first_of(" \r\n"));
    if (word == "EHLO" || word == "HELO") return MailStep::Hello;
    if (word == "STARTTLS") return MailStep::StartTls;
    if (word == "AUTH") return MailStep::Login;
    if (word == "MAIL") return MailStep::Sender;
    if (word == "RCPT") return MailStep::Recipient;
    if (word == "DATA") return MailStep::Data;
    return current;  // the login's own lines
}

int WatchExchange(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::string_view line(data, size);
    if (x->quitSent) {
        if (type == CURLINFO_HEADER_IN && line.starts_with("221")) x->quitAnswered = true;
        return 0;
    }
    if (type == CURLINFO_HEADER_OUT) {
        if (line.starts_with("QUIT")) {
            x->quitSent = true;
            return 0;
        }
        const MailStep next = StepOfCommand(line, x->step);
        if (next != x->step) {
            x->step = next;
            x->replyCode = 0;
            x->replyText.clear();
        }
    } else if (type == CURLINFO_HEADER_IN) {
        x->replied = true;
        if (x->step < MailStep::Greeting) x->step = MailStep::Greeting;
        int code = 0;
        for (std::size_t i = 0; i < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            code = code * 10 + (line[i] - '0');
        x->replyCode = code;
        std::string_view text = line.size() < 4 ? std::string_view() : line.substr(4);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        x->replyText = x->step == MailStep::Login ? std::string() : ShownReplyText(text);
        if (x->step == MailStep::Data && code == 354) x->step = MailStep::Message;
    }
    return 0;
}

std::atomic<bool> g_cutShort{false};

// Called each second at least, the goodbye included: ends the mail when its whole bound has run out
// or the server stops.
int WatchTime(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* x = static_cast<const Exchange*>(user);
    return g_cutShort.load() || std::chrono::steady_clock::now() >= x->deadline ? 1 : 0;
}

enum class Delivery { Failed, SentClosed, SentNotClosed };

struct Outcome {
    Delivery delivery = Delivery::Failed;
    std::string cause;
};

// Where a failure before the first answer happened: the library's clocks say which steps ended.
MailStep StepBeforeAnswer(CURL* c) {
    curl_off_t lookup = 0, connect = 0;
    curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
    if (connect > 0) return MailStep::Greeting;
    return lookup > 0 ? MailStep::Connect : MailStep::Lookup;
}

// One SMTP exchange, the goodbye included.
Outcome Deliver(std::string_view subject, std::string_view fileName, const std::string& attachment) {
    const auto server = ParseSmtpServer(g_mailServer);
    if (std::string cause = MailSettingsCause(g_mailServer, server.has_value(), g_mailFrom, g_mailSendTo,
                                              IsSafeMailText(subject));
        !cause.empty())
        return {Delivery::Failed, std::move(cause)};
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        MailFailure failure;
        failure.code = CURLE_FAILED_INIT;
        return {Delivery::Failed, MailFailureCause(failure)};
    }
    CURL* c = curl.get();
    const long connectMs = g_connectBoundMs.load();
    const long totalMs = g_totalBoundMs.load();
    Exchange exchange;
    exchange.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs);

    const std::string url = "smtp://" + server->host + ":" + std::to_string(server->port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Every bound is set before the transfer: libcurl hands them to whatever ends the connection.
    // The connect bound covers the name lookup (the library resolves on a thread of its own) up to
    // the greeting; each answer, the goodbye's too, has the same bound; the whole mail, goodbye
    // included, has the total bound, which WatchTime keeps where the library's own does not reach.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (connectMs + 999) / 1000));
    // A lookup that runs out of time is left to end on its own rather than waited for.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, WatchTime);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
    // The goodbye is said at the end of this transfer, on this handle, where it is watched.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, WatchExchange);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    // The standard OpenSSL variable names the trusted authorities when a site keeps its own.
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
    if (!g_mailLogin.empty()) {
        // The login and password go only over TLS to a server whose certificate checks out.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_USERNAME, g_mailLogin.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, g_mailPassword.c_str());
    } else {
        // No login, so no AUTH and nothing secret to guard: a relay takes the mail as it is, and
        // it is encrypted whenever the server offers STARTTLS.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    const std::string from = "<" + g_mailFrom + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    std::unique_ptr<curl_slist, CurlDeleter> recipients(curl_slist_append(nullptr, ("<" + g_mailSendTo + ">").c_str()));
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());

    curl_slist* headers = nullptr;
    for (const std::string& h : {"Date: " + MailDate(), "From: <" + g_mailFrom + ">",
                                 "To: \"" + std::string(kRecipientName) + "\" <" + g_mailSendTo + ">",
                                 "Message-ID: " + MessageId(g_mailFrom), "Subject: " + HeaderText(subject)})
        headers = curl_slist_append(headers, h.c_str());
    std::unique_ptr<curl_slist, CurlDeleter> headerList(headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    std::unique_ptr<curl_mime, CurlDeleter> mime(curl_mime_init(c));
    curl_mimepart* body = curl_mime_addpart(mime.get());
    curl_mime_data(body, "", 0);
    curl_mime_type(body, "text/plain; charset=utf-8");
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_data(file, attachment.data(), attachment.size());
    curl_mime_filename(file, std::string(fileName).c_str());
    curl_mime_type(file, "application/xml");
    curl_mime_encoder(file, "base64");
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK)
        return {exchange.quitAnswered ? Delivery::SentClosed : Delivery::SentNotClosed, {}};
    MailFailure failure;
    failure.code = code;
    failure.step = exchange.replied ? exchange.step : StepBeforeAnswer(c);
    if (code == CURLE_ABORTED_BY_CALLBACK) failure.end = g_cutShort ? MailEnd::Stopped : MailEnd::OutOfTime;
    failure.replyCode = exchange.replyCode;
    failure.replyText = exchange.replyText;
    failure.host = server->host;
    failure.server = server->host + ":" + std::to_string(server->port);
    failure.from = g_mailFrom;
    failure.sendTo = g_mailSendTo;
    return {Delivery::Failed, MailFailureCause(failure)};
}

// One message's lines stand together on the pane.
void ShowLines(const std::vector<std::string>& lines) {
    const std::lock_guard lock(g_screenLogLock);
    for (const std::string& line : lines) StoreScreenMessageLocked(line + "\r\n");
}

}  // namespace

void InitReportMail() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<SmtpServer> ParseSmtpServer(std::string_view text) {
    SmtpServer server;
    std::string_view host = text;
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::nullopt;
        server.port = std::stoi(std::string(port));
        if (server.port < 1 || server.port > 65535) return std::nullopt;
        host = text.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
    for (char ch : inner) {
        const bool name = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '.' || ch == '-' || ch == '_';
        const bool ipv6 = bracketed && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
                                        (ch >= 'A' && ch <= 'F') || ch == ':' || ch == '.');
        if (!(bracketed ? ipv6 : name)) return std::nullopt;
    }
    server.host = std::string(host);
    return server;
}

std::string ReportMailSubject(std::string_view senderInn, int messageNumber) {
    return std::string(senderInn) + "_" + std::to_string(messageNumber);
}

void SetReportMailBounds(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    g_connectBoundMs = static_cast<long>(connect.count());
    g_totalBoundMs = static_cast<long>(total.count());
}

void ResetReportMail() {
    SetReportMailBounds(kConnectBound, kTotalBound);
    g_cutShort = false;
}

WrittenFile WrittenFileOf(std::string_view bytes) {
    // FNV-1a: enough to tell one message's file from another's, which differ in their contents.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return {bytes.size(), hash};
}

void TellUnattachedReport(std::string_view fileName, std::string_view cause) {
    const std::string path = (Xml80020Folder() / std::string(fileName)).string();
    std::vector<std::string> lines = {"Не удалось прикрепить " + std::string(fileName) + " файл к письму."};
    if (!cause.empty()) lines.emplace_back(cause);
    lines.push_back("Путь к файлу:" + path);
    ShowLines(lines);
}

bool SendReportMail(std::string_view fileName, std::string_view senderInn, int messageNumber,
                    std::optional<WrittenFile> written) {
    InitReportMail();
    const std::string path = (Xml80020Folder() / std::string(fileName)).string();
    std::string attachment;
    if (!ReadWholeFile(path, attachment)) {
        TellUnattachedReport(fileName);
        return false;
    }
    if (written && WrittenFileOf(attachment) != *written) {
        TellUnattachedReport(fileName, "Причина: файл изменен или заменен после записи сообщения.");
        return false;
    }
    const Outcome outcome = Deliver(ReportMailSubject(senderInn, messageNumber), fileName, attachment);
    if (outcome.delivery == Delivery::Failed) {
        ShowLines({"Не удалось отправить письмо. Проверьте наличие интернета.", outcome.cause,
                   "Путь к файлу для ручной отправки:" + path});
        return false;
    }
    std::vector<std::string> lines = {"Письмо с " + std::string(fileName) + " отправлено успешно."};
    if (outcome.delivery == Delivery::SentNotClosed) lines.emplace_back("Не удалось правильно закрыть соединение с сервером.");
    ShowLines(lines);
    return true;
}

void CutReportMailShort(bool cut) { g_cutShort = cut; }
