/*
 * Builds the dial list by reading the PHONE keys through the given function.
 */
#include "tools/linkdesk/phone_list.h"

#include <cstdio>

namespace linkdesk {

std::string PhoneKey(int index) {
    char key[8];
    std::snprintf(key, sizeof key, "PH%02X", index & 0xFF);
    return key;
}

PhoneList ReadPhoneList(const std::function<std::string(const std::string& key)>& read) {
    PhoneList list;
    for (int i = 0; i < kPhoneKeys; ++i) {
        const std::string value = read(PhoneKey(i));
        if (value.empty()) continue;
        // Key i lands at position i only if the list already reaches it. With PH00 and PH01
        // missing and PH02 present, the check reads 2 > 1 and stops.
        if (static_cast<std::size_t>(i) > list.items.size()) {
            list.failed = true;
            break;
        }
        list.items.insert(list.items.begin() + i, value);
    }
    return list;
}

}  // namespace linkdesk
