// The version of the applier and its tools, one number for all of them, as every program's
// --version prints it.
#pragma once

extern const char kUpdaterVersion[];
