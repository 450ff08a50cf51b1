#pragma once
// A number with its noun in the Russian form that number takes: 1 блок, 2 блока, 5 блоков, 11 блоков,
// 21 блок.
#include <string>
#include <string_view>

inline std::string CountedNoun(unsigned long long n, std::string_view one, std::string_view few,
                               std::string_view many) {
    const unsigned long long tens = n % 100, units = n % 10;
    const std::string_view noun = tens >= 11 && tens <= 14 ? many
                                  : units == 1                ? one
                                  : units >= 2 && units <= 4  ? few
                                                              : many;
    return std::to_string(n) + " " + std::string(noun);
}
