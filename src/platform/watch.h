// The question a wait asks while it waits ("is the line gone?", "was a stop asked for?"):
// non-zero ends the wait. It carries the state it looks at, so the waits below the host need
// no global to ask it. An empty one never ends a wait.
#pragma once
#include <functional>

using Watch = std::function<int()>;
