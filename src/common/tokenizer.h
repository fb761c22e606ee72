// The in-place tokenizer shared by the manifest, precomplete and strings-file readers.
// Tokens are pointers into the text; the one separator after a token is overwritten with NUL.
#pragma once

// Returns the next token of *cursor, skipping any run of `separators` before it, or null when
// there is none. Consumes exactly one separator after the token. *cursor becomes null when the
// text is used up; when only separators remained it is left on the terminating NUL.
char* NextToken(const char* separators, char** cursor);
