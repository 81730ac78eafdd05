/*
 * Compares request texts with their column widths in the order given and reports the first that
 * does not fit.
 */
#include "microservices/common/policy/storedtext.h"

#include "shared/vfmt/vfmt.h"

namespace policy {

wyrerr::Err CheckStoredTexts(std::initializer_list<StoredText> texts) {
  for (const StoredText& t : texts) {
    if (t.text.size() <= t.width) continue;  // bytes bound characters
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
    // count as one character.
    for (char c : t.text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars <= t.width) continue;
    return wyrerr::New(
        wyrerr::ErrInputError,
        vfmt::Sprintf("%s is too long: %d characters, at most %d", t.field, chars, t.width));
  }
  return nullptr;
}

}  // namespace policy
