// The configuration file: the option words of the last command-line start,
// saved in the program's directory and reloaded when started without options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr size_t MAX_CONFIG_WORDS = 299;

// Splits at spaces (and at '\r' and '\n' when lineEndsAreSpaces); runs of
// separators give no empty words. At most maxWords words.
std::vector<std::string> SplitConfigWords(std::string_view text, bool lineEndsAreSpaces,
                                          size_t maxWords = MAX_CONFIG_WORDS);

// Reads "QProxy.cfg", else the first 260 bytes of "OldQProxy.cfg" (spaces
// only separate its words). Logs which file it opens. False when neither opens.
bool LoadConfigWords(const char* cfgPath, const char* oldCfgPath, std::vector<std::string>& words);

// Writes every word as " " + word, with no line end; readable by the owner only.
// False when the file cannot be written.
bool SaveConfigFile(const char* cfgPath, const std::vector<std::string>& words);
