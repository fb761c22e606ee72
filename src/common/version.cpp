/*
 * Fixes the version text at compile time from the UPD_VERSION macro.
 */
#include "common/version.h"

const char kUpdaterVersion[] = UPD_VERSION;
