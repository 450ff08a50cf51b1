#pragma once
// The phone list of Config.ini: keys PH00 to PH1E of section PHONE, each inserted at its own position in a
// list that starts with one empty item. A key can land only where the list already reaches, so more than one
// missing key below a present one stops the reading with "Unable to insert a line".
#include <functional>
#include <string>
#include <vector>

namespace linkdesk {

struct PhoneList {
    std::vector<std::string> items{std::string()};
    bool failed = false;  // "Unable to insert a line": the later keys were not read
};

constexpr int kPhoneKeys = 31;
std::string PhoneKey(int index);  // "PH00" .. "PH1E"

// read(key) gives the key's value, empty when missing.
PhoneList ReadPhoneList(const std::function<std::string(const std::string& key)>& read);

inline constexpr const char* kUnableToInsert = "Unable to insert a line";

}  // namespace linkdesk
