// File names in messages, safe to show. In a file of its own: vm_listing
// uses the rest of tool_status and must not link the C++ runtime.
#pragma once

#include <string>
#include <string_view>

/// A file name as messages show it: as it is, unless it holds control
/// characters (a line end, an escape), which would forge message lines or
/// drive the terminal; then quoted as a shell would read it back: $'a\nb'.
std::string quoted_name(std::string_view name);

/// What every tool calls the input "-" in messages and headers.
inline constexpr const char* standard_input_name = "standard input";

/// An input as messages and headers show it: standard input for "-", else
/// its name, quoted where it must be.
std::string input_name(std::string_view input);
