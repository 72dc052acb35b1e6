// Quoted and escaped forms of texts: the quoted form of a value in the
// program's fixed messages ("unknown command %q", "Unsupported Config Type
// %q", ...), the shell form in which a listing shows a key on a terminal,
// and the escaped form of a text from a remote service on the console.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::platform {

// Double quotes with backslash escapes; printable UTF-8 is copied, invalid
// bytes become \x escapes, non-printable code points \u or \U escapes.
std::string GoQuote(std::string_view s);
// A single byte as a quoted character: 'x', '\n', '\x00', 'é' (as U+00E9).
std::string GoQuoteChar(char c);

// Whether the text holds a control character (C0, DEL, or a C1 code point
// U+0080..U+009F) or a byte that is not part of well-formed UTF-8.
bool HasControlOrInvalidUtf8(std::string_view s);

// A key as a terminal may safely show it: the text itself when it holds no
// control character and is well-formed UTF-8; otherwise the shell's ANSI-C
// form $'...': a backslash and a single quote are written \\ and \', the
// controls BEL, BS, TAB, LF, VT, FF and CR \a \b \t \n \v \f \r, and every
// other control byte, each byte of a C1 character and each byte of malformed
// UTF-8 as a three-digit octal escape (ESC is \033).
// Pasted into a shell, the quoted form gives the key back byte for byte.
std::string ShellQuoteForTerminal(std::string_view s);

// A text from a remote service, safe to print on one console line: control
// characters become \n, \r, \t, ... or \xNN (C1 characters \u0080..\u009f),
// bytes of malformed UTF-8 \xNN; everything else, backslashes included, is
// copied as it is.
std::string EscapeControls(std::string_view s);

}  // namespace kavrel::platform
