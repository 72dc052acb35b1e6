// Small text helpers shared by the configuration code and its commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::config {

// Number of characters (UTF-8 code points; a stray byte counts as one).
std::size_t CharCount(std::string_view text);

// Every character but the last four becomes "*"; four or fewer are all "*".
std::string MaskSecret(std::string_view text);

}  // namespace kavrel::config
