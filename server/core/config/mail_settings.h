#pragma once
// Report mail settings from conf_email.txt. g_mailPassword goes to the mailer only: it is never
// logged, shown or written anywhere.
#include <string>
#include <string_view>
#include <vector>

extern bool g_sentEmail;
extern std::string g_mailFrom;
extern std::string g_mailLogin;
extern std::string g_mailPassword;
extern std::string g_mailServer;
extern std::string g_mailSendTo;

void ResetMailSettings();
// Reads conf_email.txt of the current directory; a file that cannot be opened is reported. Then
// CheckMailSettings, whether or not the file was read.
void LoadMailSettings();
// The keys SentEmail, From, Login, Password, ServerSMTP, SendTo in this order, each followed by its
// value. A key that is missing leaves its value as it was, and the next key is searched from the
// same place; a key directly followed by a later key has an empty value. Returns the keys whose
// value was longer than a token may be (those values are cut).
std::vector<std::string> ParseMailSettings(std::string_view text);
// With mailing on: a value named in `overLong`, or an empty From or SendTo, is named on the log
// pane and turns mailing off.
void CheckMailSettings(const std::vector<std::string>& overLong);
