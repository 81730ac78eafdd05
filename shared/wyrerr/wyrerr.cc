#include "shared/wyrerr/wyrerr.h"

namespace wyrerr {
namespace {

class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Err Plain(std::string text) { return std::make_shared<const PlainError>(std::move(text)); }

}  // namespace wyrerr
