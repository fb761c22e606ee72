// The names in an installation that belong to the applier itself: its records at the top of the
// installation and the names it gives files beside their own. No update may name them; the
// manifest reader and the update builder both ask here.
#pragma once

// Why the relative path `path` names one of the applier's own files, or null when it does not.
// The path is taken the way the applier joins it to its base, nothing normalised: empty
// components and "." do not count, so "./.kiv-installed" is the top-level record, and a
// trailing "/" is allowed. Reserved are the recovery record, the installed record and the
// staged mark at the top, and anywhere a name ending in the backup suffix or the suffix of new
// content before its rename; a path below any of them too.
const char* ReservedNameReason(const char* path);
