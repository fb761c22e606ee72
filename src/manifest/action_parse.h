// Helpers shared by the action classes: argument readers for Parse and the condition test.
#pragma once

struct UpdateRun;

// Reads the text between two quoted arguments and throws it away. Because the read also eats
// the next argument's opening quote, that argument is read from right after it.
// UE_OK, or UE_PARSE when nothing but quotes (or nothing at all) stands there.
[[nodiscard]] int SkipArgumentSeparator(char** cursor);

// Reads a condition path and the separator after it. On UE_OK *conditionPath holds the
// absolute path (delete[]); otherwise UE_PARSE and *conditionPath is untouched.
[[nodiscard]] int ParseConditionPath(const UpdateRun* run, char** cursor, char** conditionPath);

// Settles a condition in Prepare. The condition path is resolved beneath the base directory
// (confine_path, a last link followed too); when the presence of what it names differs from
// `runWhenPresent`, releases *conditionPath, sets it to null (the sign that the action does
// nothing from now on) and sets *runs false; otherwise *runs is true and nothing changes.
// UE_OK, or confine_path's failure (UE_PATH_ESCAPE for a condition reached through a link
// leading out), with *conditionPath untouched.
[[nodiscard]] int SettleCondition(const UpdateRun* run, char** conditionPath, bool runWhenPresent,
                                  bool* runs);
