#include "server/core/config/mail_settings.h"

#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"

bool g_sentEmail = true;
std::string g_mailFrom;
std::string g_mailLogin;
std::string g_mailPassword;
std::string g_mailServer;
std::string g_mailSendTo;

void ResetMailSettings() {
    g_sentEmail = true;
    g_mailFrom.clear();
    g_mailLogin.clear();
    g_mailPassword.clear();
    g_mailServer.clear();
    g_mailSendTo.clear();
}

void ParseMailSettings(std::string_view text) {
    ConfigTokens in(text);
    // The keys are searched in this order, each from where the last value ended.
    if (in.SkipTo("SentEmail"))
        if (auto v = in.Next()) g_sentEmail = *v == "Yes";
    std::string* const values[] = {&g_mailFrom, &g_mailLogin, &g_mailPassword, &g_mailServer, &g_mailSendTo};
    const std::string_view keys[] = {"From", "Login", "Password", "ServerSMTP", "SendTo"};
    for (int i = 0; i < 5; ++i)
        if (in.SkipTo(keys[i]))
            if (auto v = in.Next()) *values[i] = *v;
}

void LoadMailSettings() { LoadConfigFile("conf_email.txt", ParseMailSettings); }
