#pragma once
// Report mail settings from conf_email.txt. g_mailPassword goes to the mailer only: it is never
// logged, shown or written anywhere.
#include <string>
#include <string_view>

extern bool g_sentEmail;
extern std::string g_mailFrom;
extern std::string g_mailLogin;
extern std::string g_mailPassword;
extern std::string g_mailServer;
extern std::string g_mailSendTo;

void ResetMailSettings();
// Reads conf_email.txt of the current directory; a file that cannot be opened is reported.
void LoadMailSettings();
// The keys SentEmail, From, Login, Password, ServerSMTP, SendTo in this order, each followed by its
// value; a key directly followed by the next key has an empty value.
void ParseMailSettings(std::string_view text);
