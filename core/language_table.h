#pragma once

#include <array>
#include <cstdint>

namespace qel::core {

// A locale of the user interface and the index under which the settings, the bus alert
// texts and the web side know it.
struct LanguageEntry {
    const char* locale;
    uint8_t index;
};

// The languages of the system, in index order.
inline constexpr std::array<LanguageEntry, 20> kLanguageTable{{
    {"en-US", 0},  {"en-UK", 1},  {"ar-AE", 2},  {"zh-CN", 3},  {"hr-HR", 4},
    {"da-DK", 5},  {"nl-NL", 6},  {"fi-FI", 7},  {"fr-FR", 8},  {"de-DE", 9},
    {"el-GR", 10}, {"it-IT", 11}, {"ja-JP", 12}, {"ko-KR", 13}, {"nn-NO", 14},
    {"pl-PL", 15}, {"pt-BR", 16}, {"ru-RU", 17}, {"es-ES", 18}, {"sv-SE", 19},
}};

}  // namespace qel::core
