#pragma once
// Simple Unicode case folding (Unicode 15.0 CaseFolding, statuses C and S),
// shared by JSON key matching and the policy rules' folder test so both
// agree on what "the same letters" means; and the one UTF-8 encoder.

#include <string>

namespace textfold {

// The simple case folding of one code point; code points that do not fold
// come back unchanged. Full and Turkic foldings are left out on purpose.
char32_t FoldCase(char32_t c);

// Appends the UTF-8 form of `cp` (below 0x110000; a surrogate is written
// as its three bytes, so callers that need valid UTF-8 keep them out).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace textfold
