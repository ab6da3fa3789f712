#pragma once
// The configuration check of the command line (-check, -check -connect).

#include "base/config/config.h"

namespace rowferry::app {

// Reports every problem of the configuration that `loaded` read, one line
// each on standard output: the file (missing when -config named its folder,
// unreadable or unparsable, with its path and line), unknown keys with the
// nearest known key, values of the wrong type. With -connect it also tries
// the broker, the platform and each "dbClient" record's database, one line
// per peer and record. Returns the exit status: 0 when all is well, 1 otherwise.
int RunCheck(const base::config::Loaded& loaded);

}  // namespace rowferry::app
