// Permission checks that root would pass vacuously: the subject runs as an
// unprivileged user.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace fixtures {

// Runs `work` and returns its text. When this process is root (as in CI),
// `work` runs in a forked child that has dropped to the user "nobody" (no
// supplementary groups), so that file modes apply to it; nullopt when the
// child cannot drop its privileges. The files `work` touches must be
// reachable by that user. A `work` that throws gives "threw: <what>".
std::optional<std::string> run_unprivileged(const std::function<std::string()>& work);

}  // namespace fixtures
