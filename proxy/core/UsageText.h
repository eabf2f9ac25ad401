// The option list printed for a wrong single argument.
#pragma once

// The whole text with the platform's line ends.
const char* UsageText();
// Prints it on standard output.
void PrintUsage();
