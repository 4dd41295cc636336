// The command ids live in app/core/command_ids.h; this name stays only until every file
// includes them from there.
#pragma once

#include "app/core/command_ids.h"
