// Replacement of a whole file by name in a directory that others may write to, such as the
// status and the log in the patch directory. The new content goes into a file the applier has
// just created itself and is renamed over the name, so nothing is ever written through a link.
#pragma once

// Writes the content of the replacement to `fd`; true when all of it was written (errno set
// otherwise).
using ReplacementWriter = bool (*)(int fd, const void* context);

// Replaces the file at `path` with what `write` puts into a new file at `tempPath` (same
// directory). Whatever stands at `tempPath` is unlinked first and the new file is created with
// O_EXCL and O_NOFOLLOW, so neither a symbolic nor a hard link placed there is written through;
// the rename then replaces whatever stands at `path` (a link there is replaced as a link, its
// target untouched). With `syncDir` (the directory of both names) the content is synced
// before the rename and the directory after it. True on success; false with errno when a step
// fails, the temporary file then removed and `path` as it was unless only the last sync failed.
[[nodiscard]] bool ReplaceFile(const char* path, const char* tempPath, ReplacementWriter write,
                               const void* context, const char* syncDir);
