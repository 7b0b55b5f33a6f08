// SHA-256 of a text, as lowercase hex: what names a plan's content in reports and the history.
#pragma once
#include <string>
#include <string_view>

namespace station {

std::string sha256Hex(std::string_view data);

}  // namespace station
