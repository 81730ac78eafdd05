#pragma once
// The named parameters: short texts shared with the sibling services, one
// node per name directly below the configuration node, created with the
// table's default on the first read or write of the name.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace qzk {

struct ConfigParam {
  std::string_view name;  // lower case; also the node's name
  std::string_view def;   // text of a node created on first use
};

// Case-insensitive lookup in the parameter table; nothing is trimmed.
std::optional<ConfigParam> IsValidParamName(std::string_view name);

// The parameter's text. A name not in the table fails with the plain error
// "Invalid config parameter". "loglevel" is the loglevel node itself.
wyrerr::Result<std::string> GetConfigParam(std::string_view name);
// Writes the text at the version just read, so a change made meanwhile by
// anyone else fails the write instead of being overwritten.
wyrerr::Err SetConfigParam(std::string_view name, std::string_view value);

// Every child of the configuration node with its text; creates nothing.
wyrerr::Result<std::map<std::string, std::string>> GetAllConfig();

struct MediaVolume {
  std::string path;
  std::string server_name;
};
wyrerr::Result<MediaVolume> GetMediaVolume();

}  // namespace qzk
