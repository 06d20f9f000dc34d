// What every command answers: one JSON value, or an error text that rejects
// the page's call.
#pragma once

#include "runtime/executors.h"
#include "utils/json.h"
#include "utils/result.h"

using CommandResult = Result<json>;
