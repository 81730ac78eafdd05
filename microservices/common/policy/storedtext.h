#pragma once
// Texts of a request checked against the columns they are stored in, so
// that one too long is the caller's input error (400, naming the field),
// not a database failure that clients retry.

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace policy {

struct StoredText {
  std::string_view field;  // as the request names it
  std::string_view text;
  std::size_t width;  // the column's, in characters (wyrsql/columns.h)
};

// The first text longer than its column, as ErrInputError; nullptr when
// every one fits. UTF-8 is counted in characters, as the columns count.
wyrerr::Err CheckStoredTexts(std::initializer_list<StoredText> texts);

}  // namespace policy
