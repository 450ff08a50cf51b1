#include "server/core/config/mail_settings.h"

#include <algorithm>
#include <array>
#include <optional>

#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"
#include "server/core/logs/screen_log.h"

bool g_sentEmail = true;
std::string g_mailFrom;
std::string g_mailLogin;
std::string g_mailPassword;
std::string g_mailServer;
std::string g_mailSendTo;

namespace {

constexpr std::array<std::string_view, 6> kMailKeys = {"SentEmail", "From", "Login", "Password", "ServerSMTP", "SendTo"};

struct MailValues {
    std::array<std::optional<std::string>, kMailKeys.size()> values;
    std::array<bool, kMailKeys.size()> cut{};
    int found = 0;
};

bool IsKeyAfter(std::size_t i, const std::optional<std::string>& token) {
    return token && std::find(kMailKeys.begin() + static_cast<std::ptrdiff_t>(i) + 1, kMailKeys.end(), *token) !=
                        kMailKeys.end();
}

// The keys in their order, each searched from where the previous value ended; a key that is not
// there costs the others nothing. With emptyBeforeLaterKey a key directly followed by a later key
// of the order has an empty value.
MailValues ReadMailKeys(std::string_view text, bool emptyBeforeLaterKey) {
    MailValues out;
    ConfigTokens in(text);
    for (std::size_t i = 0; i < kMailKeys.size(); ++i) {
        const ConfigTokens searchStart = in;
        if (!in.SkipTo(kMailKeys[i])) {
            in = searchStart;
            continue;
        }
        if (emptyBeforeLaterKey) {
            ConfigTokens ahead = in;
            if (IsKeyAfter(i, ahead.Next())) {
                out.values[i] = std::string();
                ++out.found;
                continue;
            }
        }
        auto value = in.Next();
        if (!value) continue;
        out.values[i] = std::move(value);
        out.cut[i] = in.LastTokenCut();
        ++out.found;
    }
    return out;
}

}  // namespace

void ResetMailSettings() {
    g_sentEmail = true;
    g_mailFrom.clear();
    g_mailLogin.clear();
    g_mailPassword.clear();
    g_mailServer.clear();
    g_mailSendTo.clear();
}

std::vector<std::string> ParseMailSettings(std::string_view text) {
    // A file that names every value reads as it always has (a value may even be a key's name, such
    // as the password "Password"); the empty values win only where they find more keys.
    const MailValues plain = ReadMailKeys(text, false);
    const MailValues withEmpty = ReadMailKeys(text, true);
    const MailValues& read = withEmpty.found > plain.found ? withEmpty : plain;
    if (read.values[0]) g_sentEmail = *read.values[0] == "Yes";
    std::string* const targets[] = {&g_mailFrom, &g_mailLogin, &g_mailPassword, &g_mailServer, &g_mailSendTo};
    std::vector<std::string> overLong;
    for (std::size_t i = 1; i < kMailKeys.size(); ++i) {
        if (!read.values[i]) continue;
        *targets[i - 1] = *read.values[i];
        if (read.cut[i]) overLong.emplace_back(kMailKeys[i]);
    }
    return overLong;
}

void CheckMailSettings(const std::vector<std::string>& overLong) {
    if (!g_sentEmail) return;
    // A cut value is not the one written: a cut address would reach someone else.
    for (const std::string& key : overLong)
        AppendScreenLog("conf_email.txt: значение " + key + " длиннее " + std::to_string(kMaxTokenChars) +
                        " символов, письма не отправляются");
    // Without them the server would be handed "<>", which a permissive relay takes.
    for (const auto& [key, value] : {std::pair{"From", &g_mailFrom}, std::pair{"SendTo", &g_mailSendTo}})
        if (value->empty()) AppendScreenLog("conf_email.txt: нет значения " + std::string(key) + ", письма не отправляются");
    if (!overLong.empty() || g_mailFrom.empty() || g_mailSendTo.empty()) g_sentEmail = false;
}

void LoadMailSettings() {
    const auto text = ReadConfigFile("conf_email.txt");
    CheckMailSettings(ParseMailSettings(text ? *text : std::string_view()));
}
