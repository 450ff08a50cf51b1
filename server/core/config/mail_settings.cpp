#include "server/core/config/mail_settings.h"

#include <array>
#include <optional>

#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"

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
    int found = 0;
};

// The keys in their order, each searched from where the previous value ended. With emptyBeforeNextKey
// a key directly followed by the next key of the order has an empty value, and that key is still found.
MailValues ReadMailKeys(std::string_view text, bool emptyBeforeNextKey) {
    MailValues out;
    ConfigTokens in(text);
    for (std::size_t i = 0; i < kMailKeys.size() && in.SkipTo(kMailKeys[i]); ++i) {
        if (emptyBeforeNextKey && i + 1 < kMailKeys.size()) {
            ConfigTokens ahead = in;
            if (ahead.Next() == kMailKeys[i + 1]) {
                out.values[i] = std::string();
                ++out.found;
                continue;
            }
        }
        auto value = in.Next();
        if (!value) break;
        out.values[i] = std::move(value);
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

void ParseMailSettings(std::string_view text) {
    // A file that names every value reads as it always has (a value may even be a key's name, such
    // as the password "Password"); the empty values win only where they find more keys.
    const MailValues plain = ReadMailKeys(text, false);
    const MailValues withEmpty = ReadMailKeys(text, true);
    const MailValues& read = withEmpty.found > plain.found ? withEmpty : plain;
    if (read.values[0]) g_sentEmail = *read.values[0] == "Yes";
    std::string* const targets[] = {&g_mailFrom, &g_mailLogin, &g_mailPassword, &g_mailServer, &g_mailSendTo};
    for (std::size_t i = 1; i < kMailKeys.size(); ++i)
        if (read.values[i]) *targets[i - 1] = *read.values[i];
}

void LoadMailSettings() { LoadConfigFile("conf_email.txt", ParseMailSettings); }
