// Helpers shared by the action classes: argument readers for Parse and the condition test.
#pragma once

// Reads the text between two quoted arguments and throws it away. Because the read also eats
// the next argument's opening quote, that argument is read from right after it.
// UE_OK, or UE_PARSE when nothing but quotes (or nothing at all) stands there.
[[nodiscard]] int SkipArgumentSeparator(char** cursor);

// Reads a condition path and the separator after it. On UE_OK *conditionPath holds the
// absolute path (delete[]); otherwise UE_PARSE and *conditionPath is untouched.
[[nodiscard]] int ParseConditionPath(char** cursor, char** conditionPath);

// Settles a condition in Prepare: when the condition file's presence (access F_OK) differs from
// `runWhenPresent`, releases *conditionPath, sets it to null (the sign that the action does
// nothing from now on) and returns false. Otherwise returns true and changes nothing.
[[nodiscard]] bool ConditionHolds(char** conditionPath, bool runWhenPresent);
