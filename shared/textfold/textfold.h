#pragma once
// Simple Unicode case folding (Unicode 15.0 CaseFolding, statuses C and S),
// shared by JSON key matching and the policy rules' folder test so both
// agree on what "the same letters" means.

namespace textfold {

// The simple case folding of one code point; code points that do not fold
// come back unchanged. Full and Turkic foldings are left out on purpose.
char32_t FoldCase(char32_t c);

}  // namespace textfold
